# The desktop commands through the real start-up, on a private session bus (the system's
# python3, which has the GLib bindings).
add_test(NAME desktop_commands_harness
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/in_private_network.sh
                 dbus-run-session -- /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/desktop/commands_harness_test.py)
set_tests_properties(desktop_commands_harness PROPERTIES
                     ENVIRONMENT "ORVANTO_HARNESS=$<TARGET_FILE:orvanto-harness>" TIMEOUT 300)

# The storage folder chooser once for real, on a virtual display.
if(TARGET orvanto)
  orvanto_gui_test(desktop_folder_picker_gui desktop/folder_picker_gui_test.py ENVIRONMENT
                   "ORVANTO_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/desktop")
endif()
