# The web UI's tests: its unit tests (Vitest, checked against the native command list and the
# native answers), its type check (svelte-check over the TypeScript and Svelte files), its
# formatting (Prettier) and the end-to-end run of the real application under Xvfb.
find_program(TAVLO_NPM npm)
if(TAVLO_NPM AND EXISTS ${PROJECT_SOURCE_DIR}/ui/node_modules)
  add_test(NAME ui_unit
           COMMAND ${CMAKE_COMMAND} -E env TAVLO_INVOKE=$<TARGET_FILE:tavlo-invoke>
                   ${TAVLO_NPM} test --prefix ${PROJECT_SOURCE_DIR}/ui
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  add_test(NAME ui_check
           COMMAND ${TAVLO_NPM} run check --prefix ${PROJECT_SOURCE_DIR}/ui
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  add_test(NAME ui_format
           COMMAND ${TAVLO_NPM} run format:check --prefix ${PROJECT_SOURCE_DIR}/ui
           WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/ui)
  set_tests_properties(ui_unit ui_check ui_format PROPERTIES LABELS "ui" TIMEOUT 300)
  # Both regenerate ui/.svelte-kit first ("svelte-kit sync"); one at a time.
  set_tests_properties(ui_unit ui_check PROPERTIES RESOURCE_LOCK ui_svelte_kit)
endif()
find_program(TAVLO_XVFB Xvfb)
if(TAVLO_XVFB AND TAVLO_E2E_HOOKS)
  add_test(NAME ui_workspace_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/ui_workspace_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(ui_workspace_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # The note editor typed with real X keys (xdotool, installed by scripts/setup.sh).
  add_test(NAME editor_keys_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/editor_keys_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(editor_keys_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # The workspace's keys with real X input and no click first: Ctrl+N into the title, Enter into
  # the text, a task list ended by Enter, the new note open after a restart, a dark-theme palette
  # and Current work's keys (screenshots active-task.png, dark-palette.png).
  add_test(NAME workspace_keys_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/workspace_keys_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(workspace_keys_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # The workspace's dialogs and Ctrl+T with real X keys and clicks: typing right after Ctrl+T
  # lands in today's note; Escape closes History and Repositories wherever the focus is, their
  # keys never reach the page behind, History closes when another note opens; the Back trail
  # beside the context column (screenshot trail-beside-context.png); leaving a note only looked
  # at writes the page history and nothing of the note.
  add_test(NAME workspace_dialogs_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/workspace_dialogs_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(workspace_dialogs_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # Editing history and saved versions across a SIGKILL: Ctrl+Z after a restart, History's
  # comparison (screenshot versions-compare.png) and restore.
  add_test(NAME note_versions_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/note_versions_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(note_versions_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # Settings → Sync: a relay Garden created in the window on the test relay, its pairing QR read
  # back with zbarimg (screenshot sync-pairing-qr.png), a second device joining with it, and
  # "Sync now" bringing that device's note into the window.
  add_test(NAME sync_pairing_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/sync_pairing_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> $<TARGET_FILE:tavlo-test-relay>
                   ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(sync_pairing_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # The note editor with real input (xdotool): files changed outside while a note is open, and
  # hostile note markup.
  # The desktop window invokes no dictation command and never fetches the mobile chunks.
  add_test(NAME mobile_absent_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/mobile_absent_e2e.sh $<TARGET_FILE:tavlo>
                   ${TAVLO_UI_DIST_DIR})
  set_tests_properties(mobile_absent_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # An Alpha UI release made of the UI build: served, confirmed, or rolled back.
  add_test(NAME alpha_ui_boot_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/alpha_ui_boot_e2e.sh $<TARGET_FILE:tavlo>
                   ${TAVLO_UI_DIST_DIR})
  set_tests_properties(alpha_ui_boot_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # The embedded browser view on a loopback site: events, real input, capture and its snapshot.
  add_test(NAME web_browser_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/web_browser_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(web_browser_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # The browser pane, the palette and the web page view of the real UI on a loopback site.
  add_test(NAME web_ui_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/web_ui_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(web_ui_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # The palette's operations with real keys: bold through Ctrl+L, and an operation unavailable
  # in Reading mode (screenshot palette-unavailable.png).
  add_test(NAME palette_ops_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/palette_ops_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(palette_ops_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  # Search and repositories: a repository registered and indexed with the tiny embedding model
  # before the window opens; Ctrl+L finds a note and the file, the file opens at the hit's line,
  # Current work and the Repositories dialog ("ready", "Reindex / retry" through "pending")
  # (screenshots search-palette.png, search-source-page.png, repositories-dialog.png).
  add_test(NAME search_ui_e2e
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/search_ui_e2e.sh $<TARGET_FILE:tavlo>
                   $<TARGET_FILE:tavlo-invoke> ${TAVLO_TINY_EMBEDDING_MODEL_DIR}
                   ${PROJECT_BINARY_DIR}/artifacts)
  set_tests_properties(search_ui_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  foreach(name editor_outside editor_hostile)
    add_test(NAME ${name}_e2e
             COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/${name}_e2e.sh $<TARGET_FILE:tavlo>
                     $<TARGET_FILE:tavlo-invoke>)
    set_tests_properties(${name}_e2e PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
  endforeach()
endif()
