// Pipelined opens: the judgement of an open's answer, shared by the waited and the pipelined opens.
#include "send/pipeline.h"

#include "link/protocol.h"
#include "platform/file.h"

bool JudgeOpen64Answer(const SlotReply& reply, std::int64_t size, const WireTime& mtime, bool bMtime, bool bResume,
                       OpenAnswer* answer) {
  FileReply64 r;
  if (reply.command != CMD_FILE_OPEN64_REPLY || reply.length != kFileReply64Bytes ||
      !UnpackFileReply64(reply.payload, reply.length, &r)) {
    return false;
  }
  answer->handle = reply.handle;
  // Already there: the same length, and with mtime both times given and equal as far as the
  // peer's file system keeps a time.
  FileTime peerTime;
  peerTime.sec = r.presentMtime.sec;
  peerTime.nsec = r.presentMtime.nsec;
  answer->bPresent = r.bPresent && r.presentSize == static_cast<std::uint64_t>(size) &&
                     (!bMtime || (mtime.bKnown && r.presentMtime.bKnown && FileTimesMatch(peerTime, mtime.sec, mtime.nsec)));
  answer->partial = bResume && r.partialSize <= static_cast<std::uint64_t>(size) ? r.partialSize : 0;
  return true;
}
