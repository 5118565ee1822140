// The application's command table: every command the web UI can invoke, with its kind, the keys
// of its arguments and the managed state it takes.

#include "app/commands/command_registry.h"
#include "app/commands/dictation_commands.h"
#include "app/commands/request_records.h"

namespace tavlo::app {

std::vector<CommandSpec> application_command_specs() {
  constexpr auto sync = CommandKind::sync;
  constexpr auto async = CommandKind::async;
  constexpr auto async_pool = CommandKind::async_pool;
  return {
      // Notes, Trash, Garden, editor state and page history
      {"activate_garden_destination",
       sync,
       {"request"},
       {"GardenSelections", "NoteMutationGate", "SyncGate"}},  // ActivateGardenDestinationRequest
      {"choose_garden_destination", async, {}, {"GardenSelections"}},  // no argument
      {"dismiss_garden_destination",
       sync,
       {"request"},
       {"GardenSelections"}},  // DismissGardenDestinationRequest
      {"empty_trash",
       sync,
       {"request"},
       {"NoteMutationGate", "SyncGate", "AutoSyncCoordinator"}},  // EmptyTrashRequest
      {"get_garden_location", sync, {}, {}},                      // no argument
      {"list_notes", sync, {}, {}},                               // no argument
      {"list_page_history", sync, {}, {}},                        // no argument
      {"list_trash", sync, {}, {"NoteMutationGate"}},             // no argument
      {"load_cursor", sync, {"request"}, {}},                     // LoadCursorRequest
      {"load_frontmatter_visibility", sync, {"request"}, {}},  // LoadFrontmatterVisibilityRequest
      {"load_note", sync, {"request"}, {}},                    // LoadNoteRequest
      {"load_note_by_id", sync, {"request"}, {}},              // LoadNoteByIdRequest
      {"load_reading_mode", sync, {"request"}, {}},            // LoadReadingModeRequest
      {"record_page_visit", sync, {"request"}, {}},            // RecordPageVisitRequest
      {"reopen_page_visit", sync, {"request"}, {}},            // ReopenPageVisitRequest
      {"restore_note",
       sync,
       {"request"},
       {"NoteMutationGate", "AutoSyncCoordinator"}},           // RestoreNoteRequest
      {"reveal_note", sync, {"request"}, {}},                  // RevealNoteRequest
      {"save_cursor", sync, {"request"}, {}},                  // SaveCursorRequest
      {"save_frontmatter_visibility", sync, {"request"}, {}},  // SaveFrontmatterVisibilityRequest
      {"save_note",
       sync,
       {"request"},
       {"NoteMutationGate", "AutoSyncCoordinator"}},  // SaveNoteRequest
      {"save_quote", sync, {"request"}, {}},          // SaveQuoteRequest
      {"save_reading_mode", sync, {"request"}, {}},   // SaveReadingModeRequest
      {"trash_note",
       sync,
       {"request"},
       {"NoteMutationGate", "AutoSyncCoordinator"}},  // TrashNoteRequest
      // Versions, editing history and review
      {"list_note_review", async_pool, {}, {"NoteMutationGate"}},  // no argument
      {"list_note_version_summaries",
       sync,
       {"request"},
       {"NoteMutationGate"}},                                           // ListNoteVersionsRequest
      {"list_note_versions", sync, {"request"}, {"NoteMutationGate"}},  // ListNoteVersionsRequest
      {"open_editing_note", sync, {"request"}, {"NoteMutationGate"}},   // OpenEditingNoteRequest
      {"open_review_note", async_pool, {"request"}, {"NoteMutationGate"}},  // LoadNoteByIdRequest
      {"read_note_version", sync, {"request"}, {"NoteMutationGate"}},  // ReadNoteVersionRequest
      {"save_editing_note",
       sync,
       {"request"},
       {"NoteMutationGate", "AutoSyncCoordinator"}},  // SaveEditingNoteRequest
      // Web pages and link titles
      {"capture_web_page",
       async_pool,
       {"request"},
       {"WebMutationGate", "SyncGate"}},                                    // CaptureRequest
      {"clear_web_cache", async_pool, {}, {"WebMutationGate"}},             // no argument
      {"get_web_search_engine", async_pool, {}, {}},                        // no argument
      {"list_web_pages", async_pool, {}, {"WebMutationGate", "SyncGate"}},  // no argument
      {"open_web_page", async_pool, {"request"}, {"WebMutationGate", "SyncGate"}},  // PageRequest
      {"open_web_snapshot", async_pool, {"request"}, {}},                           // PageRequest
      {"read_link_title_page",
       async_pool,
       {"request"},
       {"LinkTitleReader"}},  // ReadLinkTitlePageRequest
      {"record_web_visit",
       async_pool,
       {"request"},
       {"WebMutationGate", "SyncGate"}},                                            // VisitRequest
      {"save_web_text", async_pool, {"request"}, {"WebMutationGate", "SyncGate"}},  // TextRequest
      {"set_web_browser_chrome", sync, {"browsing"}, {}},                           // boolean
      {"set_web_search_engine", async_pool, {"request"}, {}},                       // EngineRequest
      {"unsave_web_page",
       async_pool,
       {"request"},
       {"WebMutationGate", "SyncGate"}},                   // UnsaveRequest
      {"web_browser", async_pool, {"request"}, {}},        // BrowserRequest
      {"web_cache_epoch", sync, {}, {"WebMutationGate"}},  // no argument
      // Sync
      {"create_sync_garden",
       async_pool,
       {"request"},
       {"AutoSyncCoordinator", "NoteMutationGate", "SyncGate"}},  // CreateSyncGardenRequest
      {"disconnect_sync", sync, {}, {"AutoSyncCoordinator", "SyncGate"}},          // no argument
      {"finish_pending_sync", async, {}, {"AutoSyncCoordinator"}},                 // no argument
      {"get_pairing_material", async_pool, {}, {"NoteMutationGate", "SyncGate"}},  // no argument
      {"get_sync_activity", sync, {}, {"AutoSyncCoordinator"}},                    // no argument
      {"get_sync_status", sync, {}, {}},                                           // no argument
      {"inspect_sync_pairing", sync, {"request"}, {}},  // InspectSyncPairingRequest
      {"join_sync_garden",
       async_pool,
       {"request"},
       {"AutoSyncCoordinator", "NoteMutationGate", "SyncGate"}},  // JoinSyncGardenRequest
      {"request_auto_sync", sync, {}, {"AutoSyncCoordinator"}},   // no argument
      {"set_sync_foreground",
       sync,
       {"request"},
       {"AutoSyncCoordinator"}},                         // SetSyncForegroundRequest
      {"sync_now", async, {}, {"AutoSyncCoordinator"}},  // no argument
      // Search and repositories
      {"get_search_preferences", sync, {}, {}},                    // no argument
      {"index_repository", sync, {"request"}, {"IndexJobs"}},      // RepositoryIdRequest
      {"inspect_repository", sync, {"request"}, {}},               // InspectRepositoryRequest
      {"list_index_status", sync, {}, {"IndexJobs"}},              // no argument
      {"list_recent_repository_documents", async_pool, {}, {}},    // no argument
      {"list_recent_searches", sync, {}, {}},                      // no argument
      {"list_repositories", sync, {}, {"AppState", "IndexJobs"}},  // no argument
      {"list_search_documents", sync, {}, {}},                     // no argument
      {"open_repository_file", sync, {"request"}, {}},             // OpenRepositoryFileRequest
      {"record_recent_search", sync, {"request"}, {}},             // RecordRecentSearchRequest
      {"record_search_document", sync, {"request"}, {}},           // RecordSearchDocumentRequest
      {"refresh_portable_indexes", async_pool, {}, {"HelvoDbState"}},  // no argument
      {"register_repository",
       sync,
       {"request"},
       {"AppState", "IndexJobs"}},  // RegisterRepositoryRequest
      {"remove_repository",
       sync,
       {"request"},
       {"AppState", "IndexJobs", "HelvoDbState"}},  // RemoveRepositoryRequest
      {"scan_repository", sync, {"request"}, {}},   // RepositoryIdRequest
      {"search",
       async_pool,
       {"request"},
       {"WebMutationGate", "SyncGate", "IndexJobs", "HelvoDbState"}},  // SearchRequest
      {"search_repository",
       async_pool,
       {"request"},
       {"WebMutationGate", "SyncGate", "IndexJobs", "HelvoDbState"}},  // SearchRepositoryRequest
      {"set_repository_index_sync",
       sync,
       {"request"},
       {"AppState", "IndexJobs"}},                     // SetRepositoryIndexSyncRequest
      {"set_semantic_search", sync, {"request"}, {}},  // SetSemanticSearchRequest
      // Alpha UI
      {"check_alpha_ui", async_pool, {}, {"AlphaUiCoordinator"}},  // no argument
      {"confirm_alpha_ui_healthy",
       async,
       {"request"},
       {"AlphaUiCoordinator"}},                                    // ConfirmAlphaUiHealthyRequest
      {"get_alpha_ui_status", async, {}, {"AlphaUiCoordinator"}},  // no argument
      {"install_alpha_ui",
       async_pool,
       {"request"},
       {"AlphaUiCoordinator"}},                                      // InstallAlphaUiRequest
      {"install_alpha_update", async, {"request"}, {}},              // InstallAlphaUpdateRequest
      {"resolve_alpha_ui_boot", async, {}, {"AlphaUiCoordinator"}},  // no argument
      {"use_packaged_ui", async, {}, {"AlphaUiCoordinator"}},        // no argument
      // Dictation and shortcut
      {"cancel_dictation", async, {}, {}},                                  // no argument
      {"dictation_models", async, {}, {}},                                  // no argument
      {"dictation_status", async, {}, {}},                                  // no argument
      {"download_dictation_model", async, {"modelId"}, {}},                 // text
      {"global_shortcut_unavailable", sync, {}, {"GlobalShortcutStatus"}},  // no argument
      {"poll_dictation", async, {"afterSequence"}, {}},                     // integer
      {"prepare_dictation", async, {}, {}},                                 // no argument
      {"select_dictation_model", async, {"modelId", "language"}, {}},       // text
      {"start_dictation", async, {}, {}},                                   // no argument
      {"stop_dictation", async, {}, {}},                                    // no argument
  };
}

}  // namespace tavlo::app
