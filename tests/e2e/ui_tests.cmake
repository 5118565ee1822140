# The web UI's tests: its unit tests (Vitest, checked against the native command list) and the
# end-to-end run of the real application under Xvfb.
find_program(TAVLO_NPM npm)
if(TAVLO_NPM AND EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules)
  add_test(NAME ui_unit
           COMMAND ${CMAKE_COMMAND} -E env TAVLO_INVOKE=$<TARGET_FILE:tavlo-invoke>
                   ${TAVLO_NPM} test --prefix ${PROJECT_SOURCE_DIR}/ui
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(ui_unit PROPERTIES LABELS "ui" TIMEOUT 300)
endif()
find_program(TAVLO_XVFB_RUN xvfb-run)
if(TAVLO_XVFB_RUN)
  add_test(NAME ui_workspace_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/ui_workspace_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(ui_workspace_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
endif()
