# A phone's whole road through the real program, driven with curl inside a private network.
add_test(NAME http_phone_flow
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/in_private_network.sh
                 python3 ${CMAKE_CURRENT_SOURCE_DIR}/http/phone_flow_test.py)
set_tests_properties(http_phone_flow PROPERTIES
                     ENVIRONMENT "ORVANTO_HARNESS=$<TARGET_FILE:orvanto-harness>" TIMEOUT 300)
# Uploads under faults: kill -9 at random points, and a full disk (a small tmpfs in a private
# user and mount namespace).
add_test(NAME http_fault_runs
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/support/in_private_network.sh
                 python3 ${CMAKE_CURRENT_SOURCE_DIR}/http/fault_runs_test.py)
set_tests_properties(http_fault_runs PROPERTIES
                     ENVIRONMENT "ORVANTO_HARNESS=$<TARGET_FILE:orvanto-harness>" TIMEOUT 300)
