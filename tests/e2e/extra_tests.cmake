# The dashboard for real: the program on a virtual display with a compositor and a private session
# bus, inside a private network namespace; xdotool clicks, zbarimg reads the pairing code back.
if(TARGET orvanto_shell)
  orvanto_gui_test(e2e_dashboard e2e/dashboard_e2e_test.py ENVIRONMENT
                   "ORVANTO_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/e2e")

  # A window manager for the tests, unpacked from Debian's openbox package at build time (the
  # tests run without a network); run-openbox starts it.
  set(openbox_fixture "${CMAKE_BINARY_DIR}/test-fixtures/openbox")
  add_custom_target(openbox_fixture ALL
                    COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/support/openbox_fixture.py
                            ${openbox_fixture}
                    BYPRODUCTS ${openbox_fixture}/run-openbox
                    COMMENT "Making openbox ready for the desktop tests"
                    VERBATIM)

  # The pairing code on screens of common sizes under openbox, with and without a compositor.
  orvanto_gui_test(e2e_pairing_screens e2e/pairing_screen_test.py ENVIRONMENT
                   "ORVANTO_OPENBOX=${openbox_fixture}/run-openbox"
                   "ORVANTO_X_CLOSE=$<TARGET_FILE:x_close_window>"
                   "ORVANTO_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/e2e")
  set_tests_properties(e2e_pairing_screens PROPERTIES TIMEOUT 900)
endif()
