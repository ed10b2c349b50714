// Replays a byte stream, as a peer would send it on the wire (scrambled), through the program's
// receiving side: the real Receiver with its save paths, folder creation, file writes, answers
// and log lines, on the headless main window made on the calling thread, into a temporary save
// folder that is emptied after every stream. This end offered every feature, so a stream that
// begins with a greeting reaches the commands between Corvane programs. Used by the fuzzer and by the replay tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "receive/receiver.h"

namespace fuzz_support {

// The handle that the first file of a stream gets; each further open takes the next.
constexpr int kFirstFileHandle = Receiver::kFirstHandle;

struct ReplayResult {
  int nPackets = 0;    // packets handled
  int nReplies = 0;    // answers sent
  int nReplies64 = 0;  // of them, answers to the commands between Corvane programs
  int nLogLines = 0;   // lines added to the log
  std::string problem; // empty when every check held; else what went wrong
};

class StreamReplay {
 public:
  StreamReplay() = default;
  // Closes the window and removes the temporary folders with whatever is in them.
  ~StreamReplay();
  StreamReplay(const StreamReplay&) = delete;
  StreamReplay& operator=(const StreamReplay&) = delete;
  // Makes the window and the temporary folders (under $TMPDIR, /dev/shm when TMPDIR is unset).
  // False when that fails.
  bool Init();
  // Replays one stream. The box that keeps the sender's folders is checked when bKeepFolders.
  // The files stay until Clean; the checks of Clean are part of the result only when it ran.
  ReplayResult Run(const std::uint8_t* data, std::size_t size, bool bKeepFolders);
  // Checks that nothing was made outside the save folder and that no descriptor stayed open,
  // then empties the save folder. Empty when all held; else the problem.
  std::string Clean();
  const std::string& SaveDir() const { return m_saveDir; }
  const std::string& Root() const { return m_root; }
  const std::vector<std::string>& LastLog() const { return m_log; }
  // The CMD_FILE_OPEN_REPLY answers of the last stream, in plain form: handle and size of each.
  const std::vector<std::pair<std::int32_t, std::int32_t>>& LastReplies() const { return m_replies; }

 private:
  int m_nLowestFd = -1;   // the lowest free descriptor when the last stream began
  bool m_bWindow = false;  // Init made the window
  std::string m_root;     // holds a/b/save only
  std::string m_saveDir;  // m_root/a/b/save/
  std::vector<std::string> m_log;
  std::vector<std::pair<std::int32_t, std::int32_t>> m_replies;
};

// --- building streams ---

// Appends one packet in plain form.
void AddPacket(std::string* stream, std::int32_t command, std::int32_t handle, std::int32_t size,
               const std::string& payload);
// Appends a packet whose payload is text and its NUL.
void AddText(std::string* stream, std::int32_t command, const std::string& text, std::int32_t size = 0);
// The wire form of a plain stream: every byte combined with WIRE_MASK.
std::string Scramble(std::string plain);

// Well-formed streams (wire form) that reach every command, with a name for each.
struct Seed {
  std::string name;
  std::string wire;
};
std::vector<Seed> SeedStreams();

}  // namespace fuzz_support
