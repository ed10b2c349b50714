# The source lists of every library, in one place: the main build and the fuzzer's own project
# both take them from here. Paths are relative to the top of the tree.
set(CORVANE_WIRE_SOURCES platform/bytes_copy.cpp link/protocol.cpp link/greeting.cpp link/features.cpp link/frames.cpp)
set(CORVANE_FORMULAS_SOURCES status/progress.cpp)
set(CORVANE_PATHS_SOURCES platform/pathwalk.cpp receive/savepath.cpp link/greeting_line.cpp)
set(CORVANE_RECEIVE_SOURCES receive/receiver.cpp receive/file_writer.cpp receive/task_runner.cpp receive/small_files.cpp)
set(CORVANE_CORE_SOURCES
  framework/dlg.cpp framework/thread.cpp framework/reply_slot.cpp framework/reply_queue.cpp
  link/connection.cpp
  receive/protocol_thread.cpp
  send/file_reader.cpp send/greet.cpp send/queue.cpp send/sender.cpp send/pipeline.cpp send/transfer_thread.cpp
  status/status.cpp
  app/mywnd.cpp)
# The crypto services on libgcrypt (both OSes) and the secure channel's units of link/.
set(CORVANE_CRYPTO_SOURCES platform/gcrypt/crypto.cpp link/file_digest.cpp)
set(CORVANE_SECURE_SOURCES link/passphrase.cpp link/secure_record.cpp link/spake2.cpp link/secure_link.cpp)
set(CORVANE_POSIX_SOURCES
  platform/posix/console.cpp platform/posix/file.cpp platform/posix/folder_probe.cpp platform/posix/net.cpp
  platform/posix/text.cpp platform/posix/thread.cpp platform/posix/wake.cpp platform/text_escape.cpp)
set(CORVANE_WIN32_SOURCES
  platform/win32/console.cpp platform/win32/file.cpp platform/win32/folder_probe.cpp platform/win32/net.cpp
  platform/win32/net_duplex.cpp
  platform/win32/text.cpp platform/win32/thread.cpp platform/text_escape.cpp)
set(CORVANE_HEADLESS_SOURCES
  ui/headless/controls.cpp ui/headless/headless.cpp ui/headless/loop.cpp ui/headless/state.cpp
  ui/headless/window.cpp ui/log_append.cpp ui/queue_model.cpp ui/queue_steps.cpp)
# corvane-cli's own units: options and usage, the status line, the account, the log's gathering.
set(CORVANE_CLI_SOURCES programs/cli_options.cpp programs/status_line.cpp programs/account.cpp programs/log_gather.cpp)
set(CORVANE_QT_UI_SOURCES ui/qt/qt_bridge.cpp ui/qt/qt_ui.cpp ui/qt/qt_window.cpp ui/queue_model.cpp)
set(CORVANE_WIN32_UI_SOURCES ui/win32/controls.cpp ui/win32/dialog.cpp ui/win32/display.cpp ui/win32/secret_prompt.cpp
  ui/win32/shell.cpp ui/queue_model.cpp)

# corvane_sources(OUT ROOT LIST...): the lists named, each path prefixed with ROOT.
function(corvane_sources out root)
  set(result "")
  foreach(list ${ARGN})
    foreach(src ${${list}})
      list(APPEND result ${root}/${src})
    endforeach()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()
