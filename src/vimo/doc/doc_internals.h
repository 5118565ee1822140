#pragma once
// The document's implementation header: everything vimo/doc/vimo_doc.h only names (the body,
// its transactions and their options, the state and its events, the export machinery), complete,
// for the code inside the library and for the tests and benchmarks that look beneath a handle.
// Users of documents include vimo/doc/vimo_doc.h alone.

#include "vimo/doc/vimo_doc.h"
#include "vimo/export/export.h"
#include "vimo/state/doc_state.h"
#include "vimo/state/events.h"
#include "vimo/txn/doc_inner.h"
#include "vimo/txn/transaction.h"
