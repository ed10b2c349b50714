# The optional features of the POSIX system, detected instead of assumed, written into
# corvane_config.h. With CORVANE_PORTABLE_FALLBACKS every one counts as missing, so that the
# fallback code is built and tested on a system that has them all.
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)

function(corvane_posix_features outdir)
  set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
  set(CMAKE_REQUIRED_LIBRARIES Threads::Threads)
  check_cxx_symbol_exists(accept4 "sys/types.h;sys/socket.h" CORVANE_FOUND_ACCEPT4)
  check_cxx_symbol_exists(SOCK_CLOEXEC "sys/types.h;sys/socket.h" CORVANE_FOUND_SOCK_CLOEXEC)
  check_cxx_symbol_exists(MSG_NOSIGNAL "sys/types.h;sys/socket.h" CORVANE_FOUND_MSG_NOSIGNAL)
  check_cxx_symbol_exists(SO_NOSIGPIPE "sys/types.h;sys/socket.h" CORVANE_FOUND_SO_NOSIGPIPE)
  check_cxx_symbol_exists(SYS_gettid "sys/syscall.h;unistd.h" CORVANE_FOUND_SYS_GETTID)
  check_cxx_source_compiles("
    #include <pthread.h>
    #include <time.h>
    int main() {
      pthread_condattr_t a;
      pthread_condattr_init(&a);
      return pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    }" CORVANE_FOUND_CONDATTR_SETCLOCK)
  check_cxx_symbol_exists(eventfd "sys/eventfd.h" CORVANE_FOUND_EVENTFD)
  check_cxx_symbol_exists(getifaddrs "sys/types.h;ifaddrs.h" CORVANE_FOUND_GETIFADDRS)
  set(CORVANE_HAVE_GETIFADDRS 0)
  if(CORVANE_FOUND_GETIFADDRS)
    set(CORVANE_HAVE_GETIFADDRS 1)  # no fallback to test: without it the own address may be loopback
  endif()
  foreach(f ACCEPT4 SOCK_CLOEXEC MSG_NOSIGNAL SO_NOSIGPIPE SYS_GETTID CONDATTR_SETCLOCK EVENTFD)
    if(CORVANE_FOUND_${f} AND NOT CORVANE_PORTABLE_FALLBACKS)
      set(CORVANE_HAVE_${f} 1)
    else()
      set(CORVANE_HAVE_${f} 0)
    endif()
  endforeach()
  configure_file(${CMAKE_SOURCE_DIR}/platform/posix/config.h.in ${outdir}/corvane_config.h @ONLY)
endfunction()
