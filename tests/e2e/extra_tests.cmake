# The dashboard for real: the program on a virtual display with a compositor and a private session
# bus, inside a private network namespace; xdotool clicks, zbarimg reads the pairing code back.
if(TARGET orvanto_shell)
  add_test(NAME e2e_dashboard
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/in_private_network.sh
                   env NO_AT_BRIDGE=1 xvfb-run -a -s "-screen 0 1280x800x24"
                   dbus-run-session -- python3 ${CMAKE_CURRENT_SOURCE_DIR}/e2e/dashboard_e2e_test.py)
  set_tests_properties(e2e_dashboard PROPERTIES
                       ENVIRONMENT "ORVANTO_PROGRAM=$<TARGET_FILE:orvanto>;ORVANTO_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/e2e"
                       TIMEOUT 300)
endif()
