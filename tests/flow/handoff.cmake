# frmCheckScale and frmSuccess tests.
tarvex_add_test(test_handoff LABEL flow SOURCES ${CMAKE_CURRENT_LIST_DIR}/test_handoff.cpp LIBS tarvex_faultserver)
