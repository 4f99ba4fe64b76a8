add_test(NAME harness_startup
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/in_private_network.sh
                 python3 ${CMAKE_CURRENT_SOURCE_DIR}/app/harness_startup_test.py)
set_tests_properties(harness_startup PROPERTIES
                     ENVIRONMENT "ORVANTO_HARNESS=$<TARGET_FILE:orvanto-harness>" TIMEOUT 300)

add_test(NAME harness_tray
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/in_private_network.sh
                 python3 ${CMAKE_CURRENT_SOURCE_DIR}/app/harness_tray_test.py)
set_tests_properties(harness_tray PROPERTIES
                     ENVIRONMENT "ORVANTO_HARNESS=$<TARGET_FILE:orvanto-harness>" TIMEOUT 300)

# Quitting the real program while an opened folder is still shown, on a virtual display.
if(TARGET orvanto)
  orvanto_gui_test(app_quit_gui app/quit_gui_test.py)
endif()
