# Programming run tests.
tarvex_add_test(test_program_run LABEL scale SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_program_run.cpp ${CMAKE_CURRENT_LIST_DIR}/test_program_fake.h)
tarvex_add_test(test_program_window LABEL scale SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_program_window.cpp ${CMAKE_CURRENT_LIST_DIR}/test_program_fake.h)
tarvex_add_test(test_program_cli LABEL cli SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_program_cli.cpp ${CMAKE_CURRENT_LIST_DIR}/test_program_fake.h
  ${CMAKE_CURRENT_LIST_DIR}/test_program_sim.h
  DEPENDS tarvex-scale-sim tarvex-flash)
tarvex_add_test(test_program_pty LABEL scale SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/test_program_pty.cpp ${CMAKE_CURRENT_LIST_DIR}/test_program_fake.h
  ${CMAKE_CURRENT_LIST_DIR}/test_program_sim.h
  DEPENDS tarvex-scale-sim)
