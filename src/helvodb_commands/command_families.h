#pragma once
// The command families of the "helvodb" service, each registering its bodies in the frame's
// table (helvodb_service.cpp lists them all).

#include "helvodb_commands/command_frame.h"

namespace tavlo::helvodb_commands {

// create/delete/get/list collections, create_graph_collection's sibling creations, is_empty,
// flush, compact_storage, train_pq, get_guardrails, update_guardrails.
void register_collection_commands(CommandTable& table);
// list_indexes, create_index, drop_index.
void register_index_commands(CommandTable& table);
// upsert, upsert_metadata, get_points, delete_points, scroll_collection.
void register_point_commands(CommandTable& table);
// search, search_ids, batch_search, text_search, hybrid_search, multi_query_search.
void register_search_commands(CommandTable& table);
// sparse_upsert, sparse_search, hybrid_sparse_search.
void register_sparse_commands(CommandTable& table);
// query.
void register_query_commands(CommandTable& table);
// create_graph_collection, traverse_graph, traverse_graph_parallel, get_node_degree, get_edges,
// add_edge, add_edges_batch.
void register_graph_commands(CommandTable& table);
// The agent memory: semantic_*, episodic_*, procedural_*, memory_set_ttl, memory_auto_expire,
// memory_evict_low_confidence, the memory_*snapshot* and memory_query_* commands
// (helvodb_commands/memory).
void register_memory_commands(CommandTable& table);

}  // namespace tavlo::helvodb_commands
