# The desktop shell on a virtual display: the real program inside a private network namespace,
# under xvfb-run with a compositor and a private session bus.
if(TARGET orvanto_shell)
  find_package(X11 REQUIRED)
  add_executable(x_close_window ${CMAKE_CURRENT_SOURCE_DIR}/shell/x_close_window.cc)
  target_link_libraries(x_close_window PRIVATE X11::X11)
  set_target_properties(x_close_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  find_library(XTST_LIBRARY Xtst REQUIRED)
  add_executable(x_input ${CMAKE_CURRENT_SOURCE_DIR}/shell/x_input.cc)
  target_link_libraries(x_input PRIVATE X11::X11 ${XTST_LIBRARY})
  set_target_properties(x_input PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

  orvanto_gui_test(shell_gui shell/gui_test.py ENVIRONMENT
                   "ORVANTO_X_CLOSE=$<TARGET_FILE:x_close_window>"
                   "ORVANTO_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/shell")

  # The tray on a private session bus with a stand-in panel and notification daemon.
  orvanto_gui_test(shell_tray shell/tray_gui_test.py PYTHON /usr/bin/python3 ENVIRONMENT
                   "ORVANTO_X_INPUT=$<TARGET_FILE:x_input>"
                   "ORVANTO_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/shell")
endif()

if(TARGET orvanto_shell)
  add_test(NAME shell_installer_kind
           COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/shell/installer_kind_test.sh
                   $<TARGET_FILE:orvanto> ${ORVANTO_INSTALLER_KIND})
endif()
