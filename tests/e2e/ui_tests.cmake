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
# tavlo_e2e(NAME SCRIPT ARG...): tests/e2e/SCRIPT with ARG...; one at a time, as each drives the
# real pointer and keys and they share the artifacts folder.
function(tavlo_e2e name script)
  add_test(NAME ${name} COMMAND bash ${PROJECT_SOURCE_DIR}/tests/e2e/${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS "e2e" TIMEOUT 300 RUN_SERIAL TRUE)
endfunction()
if(TAVLO_XVFB AND TAVLO_E2E_HOOKS)
  set(e2e_app $<TARGET_FILE:tavlo>)
  set(e2e_invoke $<TARGET_FILE:tavlo-invoke>)
  set(e2e_artifacts ${PROJECT_BINARY_DIR}/artifacts)
  tavlo_e2e(ui_workspace_e2e ui_workspace_e2e.sh ${e2e_app} ${e2e_invoke} ${e2e_artifacts})
  # The note editor typed with real X keys (xdotool, installed by scripts/setup.sh).
  tavlo_e2e(editor_keys_e2e editor_keys_e2e.sh ${e2e_app} ${e2e_invoke} ${e2e_artifacts})
  # The workspace's keys with real X input and no click first: Ctrl+N into the title, Enter into
  # the text, a task list ended by Enter, the new note open after a restart, a dark-theme palette
  # and Current work's keys (screenshots active-task.png, dark-palette.png).
  tavlo_e2e(workspace_keys_e2e workspace_keys_e2e.sh ${e2e_app} ${e2e_invoke} ${e2e_artifacts})
  # The workspace's dialogs and Ctrl+T with real X keys and clicks: typing right after Ctrl+T
  # lands in today's note; Escape closes History and Repositories wherever the focus is, their
  # keys never reach the page behind, History closes when another note opens; the Back trail
  # beside the context column (screenshot trail-beside-context.png); leaving a note only looked
  # at writes the page history and nothing of the note.
  tavlo_e2e(workspace_dialogs_e2e workspace_dialogs_e2e.sh ${e2e_app} ${e2e_invoke}
            ${e2e_artifacts})
  # Editing history and saved versions across a SIGKILL: Ctrl+Z after a restart, History's
  # comparison (screenshot versions-compare.png) and restore.
  tavlo_e2e(note_versions_e2e note_versions_e2e.sh ${e2e_app} ${e2e_invoke} ${e2e_artifacts})
  # Settings → Sync: a relay Garden created in the window on the test relay, its pairing QR read
  # back with zbarimg (screenshot sync-pairing-qr.png), a second device joining with it, and
  # "Sync now" bringing that device's note into the window.
  tavlo_e2e(sync_pairing_e2e sync_pairing_e2e.sh ${e2e_app} ${e2e_invoke}
            $<TARGET_FILE:tavlo-test-relay> ${e2e_artifacts})
  # The desktop window invokes no dictation command and never fetches the mobile chunks.
  tavlo_e2e(mobile_absent_e2e mobile_absent_e2e.sh ${e2e_app} ${TAVLO_UI_DIST_DIR})
  # An Alpha UI release made of the UI build: served, confirmed, or rolled back.
  tavlo_e2e(alpha_ui_boot_e2e alpha_ui_boot_e2e.sh ${e2e_app} ${TAVLO_UI_DIST_DIR})
  # The embedded browser view on a loopback site: events, real input, capture and its snapshot.
  tavlo_e2e(web_browser_e2e web_browser_e2e.sh ${e2e_app} ${e2e_invoke} ${e2e_artifacts})
  # The browser pane, the palette and the web page view of the real UI on a loopback site.
  tavlo_e2e(web_ui_e2e web_ui_e2e.sh ${e2e_app} ${e2e_invoke} ${e2e_artifacts})
  # The palette's operations with real keys: bold through Ctrl+L, and an operation unavailable
  # in Reading mode (screenshot palette-unavailable.png).
  tavlo_e2e(palette_ops_e2e palette_ops_e2e.sh ${e2e_app} ${e2e_invoke} ${e2e_artifacts})
  # Search and repositories: a repository registered and indexed with the tiny embedding model
  # before the window opens; Ctrl+L finds a note and the file, the file opens at the hit's line,
  # Current work and the Repositories dialog ("ready", "Reindex / retry" through "pending")
  # (screenshots search-palette.png, search-source-page.png, repositories-dialog.png).
  tavlo_e2e(search_ui_e2e search_ui_e2e.sh ${e2e_app} ${e2e_invoke}
            ${TAVLO_TINY_EMBEDDING_MODEL_DIR} ${e2e_artifacts})
  # The note editor with real input (xdotool): files changed outside while a note is open, and
  # hostile note markup.
  tavlo_e2e(editor_outside_e2e editor_outside_e2e.sh ${e2e_app} ${e2e_invoke})
  tavlo_e2e(editor_hostile_e2e editor_hostile_e2e.sh ${e2e_app} ${e2e_invoke})
endif()
