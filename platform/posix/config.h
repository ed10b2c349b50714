// The POSIX system's optional features as the build found them (corvane_config.h). A build that
// ran no feature checks (a project of its own, such as the fuzzer's) takes the portable paths.
#pragma once

#if __has_include("corvane_config.h")
#include "corvane_config.h"
#else
#define CORVANE_HAVE_ACCEPT4 0
#define CORVANE_HAVE_SOCK_CLOEXEC 0
#define CORVANE_HAVE_MSG_NOSIGNAL 0
#define CORVANE_HAVE_SO_NOSIGPIPE 0
#define CORVANE_HAVE_SYS_GETTID 0
#define CORVANE_HAVE_CONDATTR_SETCLOCK 0
#define CORVANE_HAVE_EVENTFD 0
#define CORVANE_HAVE_GETIFADDRS 0
#endif
