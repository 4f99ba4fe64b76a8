# The dashboard for real: the program on a virtual display with a compositor and a private session
# bus, inside a private network namespace; xdotool clicks, zbarimg reads the pairing code back.
if(TARGET orvanto_shell)
  orvanto_gui_test(e2e_dashboard e2e/dashboard_e2e_test.py ENVIRONMENT
                   "ORVANTO_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/e2e")
endif()
