# LAN tests that need the real network stack: each one builds its own network namespaces
# (unshare -rn, a veth pair, the observer in a nested namespace), so nothing ever leaves them.
add_executable(lan_discovery_driver ${CMAKE_CURRENT_LIST_DIR}/discovery_driver.cc)
target_link_libraries(lan_discovery_driver PRIVATE orvanto_lan)

find_package(Python3 COMPONENTS Interpreter REQUIRED)
foreach(case announce request port_taken watcher limits join_fallback oversized drop)
  add_test(NAME lan_live_${case}
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/live_discovery_test.py ${case}
                   --driver $<TARGET_FILE:lan_discovery_driver>)
  set_tests_properties(lan_live_${case} PROPERTIES TIMEOUT 120 LABELS "lan;namespace")
endforeach()
add_test(NAME lan_live_harness
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/live_discovery_test.py harness
                 --harness $<TARGET_FILE:orvanto-harness>)
set_tests_properties(lan_live_harness PROPERTIES TIMEOUT 120 LABELS "lan;namespace")
