/*
 * Turns parsed queries, query plans and their parts into JSON, either as text appended to a string
 * or as a JsonValue tree. One set of writer methods, Form, walks a tree and drives a sink, so both
 * outputs come from the same key lists. The two sinks share an interface: a container is opened,
 * each key in an object is followed by exactly one value, and the container is closed. The
 * functions behind the unnamed namespace pick a sink and run a Form method on it. The plan cache
 * key is the text form of a whole query together with a hash of that text, so a change to any key,
 * name or null rule in the query's forms also changes cache keys.
 */
#include "helvodb/helvoql/ast/forms.h"

#include <xxhash.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "records/json/writer.h"

namespace helvodb::helvoql {
namespace {

namespace json = tavlo::records::json;

// Merges several lambdas into one callable for std::visit. The using-declaration puts the
// operator() of each base into one overload set, and the type held by the variant picks among
// them. The template arguments are deduced from the braces at the point of use. An alternative
// that no lambda accepts is a compile error, so a newly added node type cannot be left out
// unnoticed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// ---- Sinks: one writes compact text as it goes, the other builds the JSON value ----

// Compact text. Record keys are the forms' own ASCII names and need no escaping; name-keyed map
// keys (user text) go through `text_key`.
class TextSink {
 public:
  // Keeps a reference to the caller's string, which must outlive the sink. Text is only ever
  // appended, so whatever the string already holds stays in front.
  explicit TextSink(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The comma between members is written here, before the key. Setting after_key_ then stops the
  // value that follows from writing one of its own.
  void key(std::string_view name) {
    separate();
    out_.push_back('"');
    out_.append(name);
    // The length 2 counts the closing quote and the colon; the backslash exists only in the
    // source.
    out_.append("\":", 2);
    after_key_ = true;
  }
  // append_string writes the surrounding quotes along with the escapes, so only the colon is left
  // to add.
  void text_key(std::string_view name) {
    separate();
    json::append_string(out_, name);
    out_.push_back(':');
    after_key_ = true;
  }
  void null() {
    separate();
    out_.append("null", 4);
  }
  void boolean(bool b) {
    separate();
    if (b)
      out_.append("true", 4);
    else
      out_.append("false", 5);
  }
  void u64(std::uint64_t v) {
    separate();
    json::append_unsigned(out_, v);
  }
  void i64(std::int64_t v) {
    separate();
    json::append_signed(out_, v);
  }
  void f64(double d) {  // null when not finite
    separate();
    json::append_f64(out_, d);
  }
  void string(std::string_view s) {
    separate();
    json::append_string(out_, s);
  }
  // Embeds a ready-made JSON value as a single element. The comma has to be settled first, because
  // write_json_value gets just the value and the string and cannot see this sink's flags.
  void json_value(const JsonValue& v) {
    separate();
    write_json_value(v, out_);
  }

 private:
  // Runs before each key, value and opening bracket, and decides whether a comma is due. For
  // {"a":1,"b":2}: the brace sets first_, so key a gets no comma; the value 1 follows a key, so it
  // only clears after_key_; key b finds both flags false and gets the comma; the value 2 follows a
  // key again. In an array there are no keys, so the elements themselves take the commas.
  void separate() {
    if (after_key_) {
      after_key_ = false;
      return;
    }
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  // The bracket is itself an element of the parent, so separate() must run on the parent's state
  // before first_ is set again for the new container. In the other order, the second container in
  // an array would lose its comma.
  void open(char bracket) {
    separate();
    out_.push_back(bracket);
    first_ = true;
  }
  // Clearing first_ matters for empty containers: after [] the flag would still be true, and the
  // next sibling would be written without a comma.
  void close(char bracket) {
    out_.push_back(bracket);
    first_ = false;
  }

  std::string& out_;
  // True at the very start and right after an opening bracket, where the next element takes no
  // comma. One flag serves any nesting depth, with no stack: a container that has just been closed
  // was an element of its parent, so the parent is known not to be empty.
  bool first_ = true;
  // True only between a key and its value. An opening bracket clears it as well, so it never leaks
  // into the nested container.
  bool after_key_ = false;
};

// The JSON value. Records arrive with their keys in byte order, so objects are built from sorted
// members; a record listed out of order would still come out sorted (and the text sink would
// then disagree, which the tests compare).
class ValueSink {
 public:
  // Starts a new container on the stack. The parent learns of it only at the matching end call, so
  // the top frame is the one being filled, and each begin needs its end.
  void begin_object() { stack_.push_back(Frame{true, {}, {}, {}}); }
  void end_object() {
    // The frame has to leave the stack before put() runs, since put() adds to whatever is on top.
    // Left in place, the finished object would be added to itself instead of to its parent.
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    // Looks for the first neighbouring pair that is not strictly rising. Keys a, b, d give no such
    // pair, so the members are taken as they are; a, d, b stops at d, b and takes the sorting
    // route. Equal keys also count as unsorted, because the test is "not less than". An object
    // with no member or one member counts as sorted.
    const bool sorted = std::ranges::adjacent_find(frame.members, [](const auto& a, const auto& b) {
                          return !(a.first < b.first);
                        }) == frame.members.end();
    put(sorted ? JsonObject::from_sorted(std::move(frame.members))
               : JsonObject::from_unsorted(std::move(frame.members)));
  }
  void begin_array() { stack_.push_back(Frame{false, {}, {}, {}}); }
  // Same order as for objects: pop first, then hand the finished array to the parent. Elements
  // keep the order in which they were written.
  void end_array() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    put(JsonValue(std::move(frame.array)));
  }
  // Only remembers the name in the open frame; the member is made when put() receives the value.
  // An object must be open, as back() on an empty stack is undefined.
  void key(std::string_view name) { stack_.back().key.assign(name); }
  // The tree holds plain strings rather than text, so user text needs no escaping here and takes
  // the same path as a record key.
  void text_key(std::string_view name) { key(name); }
  void null() { put(JsonValue()); }
  void boolean(bool b) { put(JsonValue(b)); }
  void u64(std::uint64_t v) { put(JsonValue(v)); }
  void i64(std::int64_t v) { put(JsonValue(v)); }
  // JSON has no spelling for NaN or the infinities. Writing null keeps this sink in step with the
  // text sink.
  void f64(double d) { put(std::isfinite(d) ? JsonValue(d) : JsonValue()); }
  void string(std::string_view s) { put(JsonValue(s)); }
  void json_value(const JsonValue& v) { put(v); }

  // Gives the finished value away by move, so it is called once, after the outermost container has
  // been closed. Before that the result is still the null it was constructed with.
  JsonValue take() { return std::move(result_); }

 private:
  // One container that is still open. The object flag tells put() which list to fill, and the
  // other list stays empty; key is used for objects alone.
  struct Frame {
    bool object = false;
    std::vector<json::Member> members;
    JsonArray array;
    std::string key;
  };
  // Places a finished value: into the top container if one is open, otherwise as the overall
  // result. A second value written at the outermost level would replace the first, so a form has
  // to write exactly one.
  void put(JsonValue v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    // An object uses up the pending key by moving it into the member. The moved-from string is fit
    // for reuse, because key() assigns to it afresh before the next value.
    if (top.object)
      top.members.emplace_back(std::move(top.key), std::move(v));
    else
      top.array.push_back(std::move(v));
  }

  std::vector<Frame> stack_;
  JsonValue result_;
};

// ---- Variant names ----

constexpr std::string_view kCompareOp[] = {"Eq", "NotEq", "Gt", "Gte", "Lt", "Lte"};
// This and the other tables are indexed by the numeric value of an enum, so each has to list its
// names in the order of the enumerators, counted from zero. If an enumerator is inserted in the
// middle, its name must go in at the same position, or the later names shift by one. The strings
// are part of the output and of the cache key text.
constexpr std::string_view kIntervalUnit[] = {"Seconds", "Minutes", "Hours",
                                              "Days",    "Weeks",   "Months"};
constexpr std::string_view kDistinctMode[] = {"None", "All"};
constexpr std::string_view kAggregateType[] = {"Count", "Sum", "Avg", "Min", "Max", "First"};
constexpr std::string_view kWindowFunctionType[] = {"RowNumber", "Rank", "DenseRank"};
constexpr std::string_view kJoinType[] = {"Inner", "Left", "Right", "Full"};
constexpr std::string_view kArithmeticOp[] = {"Add", "Sub", "Mul", "Div"};
constexpr std::string_view kLogicalOp[] = {"And", "Or"};
constexpr std::string_view kFusionClauseStrategy[] = {"Rrf", "Weighted", "Maximum", "Rsf",
                                                      "Average"};
constexpr std::string_view kContainsMode[] = {"Single", "Any", "All"};
constexpr std::string_view kPatternDirection[] = {"Outgoing", "Incoming", "Both"};
constexpr std::string_view kSetOperator[] = {"Union", "UnionAll", "Intersect", "Except"};
constexpr std::string_view kIndexType[] = {"Hnsw", "Flat", "BinaryQuantization", "Property"};
constexpr std::string_view kFilterStrategy[] = {"None", "PreFilter", "PostFilter", "Parallel"};
// Indexed by DmlStatement::Kind. The chosen name becomes the outer key in dml(), whose switch on
// the same Kind writes the matching record.
constexpr std::string_view kDmlVariant[] = {"Insert", "Upsert",     "Update",      "InsertEdge",
                                            "Delete", "DeleteEdge", "SelectEdges", "InsertNode"};

// Takes the table as a pointer: the compiler folds the per-enum copies of a template over the
// array type, and then misjudges the bounds of the folded copy.
template <class E>
std::string_view name_of(const std::string_view* names, E e) {
  // The enum value must lie inside the given table, and the table must be the one for that enum. A
  // CompareOp with the value 3, for example, yields Gte.
  return names[static_cast<std::size_t>(e)];
}

// ---- The forms, written once over either sink. Every record lists its keys in byte order. ----

template <class S>
class Form {
 public:
  // The form has no state besides this reference. The sink must outlive it and holds whatever has
  // been written so far.
  explicit Form(S& s) : s_(s) {}

  // -- Field kinds --
  void str(std::string_view v) { s_.string(v); }
  // An absent value is written as null and not skipped, so the key stays in the record. An empty
  // string is still written as "", which keeps it distinct from an absent one.
  void opt_str(const std::optional<std::string>& v) {
    if (v)
      s_.string(*v);
    else
      s_.null();
  }
  void strs(const std::vector<std::string>& v) {
    s_.begin_array();
    for (const auto& x : v) s_.string(x);
    s_.end_array();
  }
  // Presence is tested, not the number, so a present 0 is written as 0 and only an absent value
  // becomes null.
  void opt_u64(const std::optional<std::uint64_t>& v) {
    if (v)
      s_.u64(*v);
    else
      s_.null();
  }
  // Widening a float to double is exact, but it shows the float's rounding: 0.1f becomes about
  // 0.10000000149011612 and not 0.1.
  void f32(float f) { s_.f64(static_cast<double>(f)); }
  template <class E>
  void name(const std::string_view* names, E e) {
    s_.string(name_of(names, e));
  }
  // Writes a variant that carries data as an object with one member, such as {"Integer":5}. The
  // payload callback must write exactly one value, since it fills the place after the key.
  // Variants without data are written as a bare string instead, such as "Null".
  template <class F>
  void wrap(std::string_view variant, F&& payload) {
    s_.begin_object();
    s_.key(variant);
    payload();
    s_.end_object();
  }
  // Writes a two-operand variant as its name over an array of two, such as {"And":[left,right]}.
  // The callbacks run in argument order, so the operands keep their sides.
  template <class F, class G>
  void pair(std::string_view variant, F&& first, G&& second) {
    s_.begin_object();
    s_.key(variant);
    s_.begin_array();
    first();
    second();
    s_.end_array();
    s_.end_object();
  }
  // Writes an array by calling the callback once per item, in stored order; the callback must
  // write one value each time. An empty vector gives [] and not null.
  template <class T, class F>
  void list(const std::vector<T>& items, F&& each) {
    s_.begin_array();
    for (const auto& item : items) each(item);
    s_.end_array();
  }
  // A name-keyed map as an object, its keys sorted whatever the map's own order.
  template <class M, class F>
  void sorted_map(const M& map, F&& each) {
    // Sorts pointers to the map's entries, so neither keys nor values are copied. They stay valid
    // because the map is not changed while it is being written.
    std::vector<const typename M::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    // Two maps with the same content may iterate in different orders. Without this sort they would
    // give different text, and equal queries would get different cache keys.
    std::ranges::sort(entries, [](const auto* a, const auto* b) { return a->first < b->first; });
    s_.begin_object();
    for (const auto* entry : entries) {
      // These keys come from the query's author, so they go through text_key to be escaped in the
      // text output.
      s_.text_key(entry->first);
      each(entry->second);
    }
    s_.end_object();
  }
  // Pairs become arrays of two strings, such as [["k","v"]], rather than an object, so their order
  // and any repeated first string survive.
  void string_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    list(pairs, [&](const auto& p) {
      s_.begin_array();
      s_.string(p.first);
      s_.string(p.second);
      s_.end_array();
    });
  }

  // -- Values and expressions --

  void temporal(const TemporalExpr& e) {
    // Recurses through Subtract and Add, whose operand pointers must not be null. Now minus seven
    // days is written as {"Subtract":["Now",{"Interval":{"magnitude":7,"unit":"Days"}}]}.
    std::visit(Overloaded{
                   [&](const TemporalExpr::Now&) { s_.string("Now"); },
                   [&](const TemporalExpr::Interval& i) {
                     wrap("Interval", [&] {
                       s_.begin_object();
                       s_.key("magnitude");
                       s_.i64(i.value.magnitude);
                       s_.key("unit");
                       name(kIntervalUnit, i.value.unit);
                       s_.end_object();
                     });
                   },
                   [&](const TemporalExpr::Subtract& b) {
                     pair(
                         "Subtract", [&] { temporal(*b.left); }, [&] { temporal(*b.right); });
                   },
                   [&](const TemporalExpr::Add& b) {
                     pair(
                         "Add", [&] { temporal(*b.left); }, [&] { temporal(*b.right); });
                   },
               },
               e.node);
  }

  // The wrapping name is what keeps values apart that would otherwise look the same: a signed 5 is
  // {"Integer":5}, an unsigned one {"UnsignedInteger":5}, and the text "Null" is {"String":"Null"}
  // while a real null is the bare "Null". A parameter is written by its name alone. A float that
  // is not finite gives {"Float":null}.
  void value(const Value& v) {
    std::visit(Overloaded{
                   [&](const Value::Integer& x) { wrap("Integer", [&] { s_.i64(x.value); }); },
                   [&](const Value::UnsignedInteger& x) {
                     wrap("UnsignedInteger", [&] { s_.u64(x.value); });
                   },
                   [&](const Value::Float& x) { wrap("Float", [&] { s_.f64(x.value); }); },
                   [&](const Value::String& x) { wrap("String", [&] { str(x.value); }); },
                   [&](const Value::Boolean& x) { wrap("Boolean", [&] { s_.boolean(x.value); }); },
                   [&](const Value::Null&) { s_.string("Null"); },
                   [&](const Value::Parameter& x) { wrap("Parameter", [&] { str(x.name); }); },
                   [&](const Value::Temporal& x) { wrap("Temporal", [&] { temporal(x.expr); }); },
                   [&](const Value::ScalarSubquery& x) {
                     // The written name is Subquery, although the node type is ScalarSubquery. The
                     // record holds a full select, so value() and select() call each other, and
                     // the depth of the calls follows the nesting of the query.
                     wrap("Subquery", [&] {
                       s_.begin_object();
                       s_.key("correlations");
                       list(x.query->correlations, [&](const CorrelatedColumn& c) {
                         s_.begin_object();
                         s_.key("inner_column");
                         str(c.inner_column);
                         s_.key("outer_column");
                         str(c.outer_column);
                         s_.key("outer_table");
                         str(c.outer_table);
                         s_.end_object();
                       });
                       s_.key("select");
                       select(x.query->select);
                       s_.end_object();
                     });
                   },
               },
               v.node);
  }
  void values(const std::vector<Value>& vs) {
    list(vs, [&](const Value& v) { value(v); });
  }
  // Node and relationship properties go through the sorted writer, so the order in which they were
  // given has no effect on the output.
  void property_map(const PropertyMap& map) {
    sorted_map(map, [&](const Value& v) { value(v); });
  }

  void vector_expr(const VectorExpr& v) {
    std::visit(Overloaded{
                   [&](const VectorExpr::Literal& l) {
                     // The components are floats and are widened one by one, so a literal vector
                     // is written out in full and its length adds directly to the text.
                     wrap("Literal", [&] { list(l.values, [&](float f) { f32(f); }); });
                   },
                   [&](const VectorExpr::Parameter& p) { wrap("Parameter", [&] { str(p.name); }); },
               },
               v.node);
  }

  // The option counterpart of value(), with its own smaller set of kinds. Identifier and String
  // get different names, so a bare word and a quoted text with the same letters stay distinct.
  void with_value(const WithValue& v) {
    std::visit(
        Overloaded{
            [&](const WithValue::String& x) { wrap("String", [&] { str(x.value); }); },
            [&](const WithValue::Integer& x) { wrap("Integer", [&] { s_.i64(x.value); }); },
            [&](const WithValue::Float& x) { wrap("Float", [&] { s_.f64(x.value); }); },
            [&](const WithValue::Boolean& x) { wrap("Boolean", [&] { s_.boolean(x.value); }); },
            [&](const WithValue::Identifier& x) { wrap("Identifier", [&] { str(x.value); }); },
        },
        v.node);
  }

  // A Count over the wildcard without an alias gives
  // {"alias":null,"argument":"Wildcard","function_type":"Count"}. The argument is a bare string
  // for Wildcard and Score, and an object for Column, because only Column carries a name.
  void aggregate_function(const AggregateFunction& a) {
    s_.begin_object();
    s_.key("alias");
    opt_str(a.alias);
    s_.key("argument");
    std::visit(Overloaded{
                   [&](const AggregateArg::Wildcard&) { s_.string("Wildcard"); },
                   [&](const AggregateArg::Column& c) { wrap("Column", [&] { str(c.name); }); },
                   [&](const AggregateArg::Score&) { s_.string("Score"); },
               },
               a.argument.node);
    s_.key("function_type");
    name(kAggregateType, a.function_type);
    s_.end_object();
  }

  // The tree shape carries the precedence, so no brackets are needed in the output. Both operands
  // of a BinaryOp, and the expression inside Similarity, are pointers that must be set.
  void arithmetic(const ArithmeticExpr& e) {
    std::visit(
        Overloaded{
            [&](const ArithmeticExpr::Literal& x) { wrap("Literal", [&] { s_.f64(x.value); }); },
            [&](const ArithmeticExpr::Variable& x) { wrap("Variable", [&] { str(x.name); }); },
            [&](const ArithmeticExpr::Similarity& x) {
              // Goes back into order_by_expr(), which can in turn come here for its Arithmetic
              // case. The recursion ends at a leaf such as a literal, a variable or a field.
              wrap("Similarity", [&] { order_by_expr(*x.expr); });
            },
            [&](const ArithmeticExpr::BinaryOp& x) {
              wrap("BinaryOp", [&] {
                s_.begin_object();
                s_.key("left");
                arithmetic(*x.left);
                s_.key("op");
                name(kArithmeticOp, x.op);
                s_.key("right");
                arithmetic(*x.right);
                s_.end_object();
              });
            },
        },
        e.node);
  }

  // Two similarity forms exist: Similarity names a field and a vector and is written as a record,
  // while SimilarityBare carries nothing and is written as a bare string.
  void order_by_expr(const OrderByExpr& e) {
    std::visit(Overloaded{
                   [&](const OrderByExpr::Field& x) { wrap("Field", [&] { str(x.name); }); },
                   [&](const OrderByExpr::Similarity& x) {
                     wrap("Similarity", [&] {
                       s_.begin_object();
                       s_.key("field");
                       str(x.similarity.field);
                       s_.key("vector");
                       vector_expr(x.similarity.vector);
                       s_.end_object();
                     });
                   },
                   [&](const OrderByExpr::SimilarityBare&) { s_.string("SimilarityBare"); },
                   [&](const OrderByExpr::Aggregate& x) {
                     wrap("Aggregate", [&] { aggregate_function(x.function); });
                   },
                   [&](const OrderByExpr::Arithmetic& x) {
                     wrap("Arithmetic", [&] { arithmetic(x.expr); });
                   },
               },
               e.node);
  }

  // -- Graph patterns --

  void graph_pattern(const GraphPattern& p) {
    // Nodes and relationships go out as two separate lists. Nothing in the record links them by
    // name, so their order in the lists has to be kept as stored.
    s_.begin_object();
    s_.key("name");
    opt_str(p.name);
    s_.key("nodes");
    list(p.nodes, [&](const NodePattern& n) {
      s_.begin_object();
      s_.key("alias");
      opt_str(n.alias);
      // Unlike alias, the collection key is left out when there is none. Writing null here instead
      // would change the text of each pattern that has no collection.
      if (n.collection) {
        s_.key("collection");
        str(*n.collection);
      }
      s_.key("labels");
      strs(n.labels);
      s_.key("properties");
      property_map(n.properties);
      s_.end_object();
    });
    s_.key("relationships");
    list(p.relationships, [&](const RelationshipPattern& r) {
      s_.begin_object();
      s_.key("alias");
      opt_str(r.alias);
      s_.key("direction");
      name(kPatternDirection, r.direction);
      s_.key("properties");
      property_map(r.properties);
      s_.key("range");
      // A range is an array of its two bounds, so a range from 1 to 3 is [1,3]. No range at all is
      // null.
      if (r.range) {
        s_.begin_array();
        s_.u64(r.range->first);
        s_.u64(r.range->second);
        s_.end_array();
      } else {
        s_.null();
      }
      s_.key("types");
      strs(r.types);
      s_.end_object();
    });
    s_.end_object();
  }

  // -- Conditions --

  void condition(const Condition& c) {
    // Each alternative writes its name over a record of its own fields, and the logical ones
    // recurse. Group is written as a level of its own, so a condition in brackets and the same
    // condition without them give different output. The child pointers of And, Or, Not and Group
    // must not be null.
    std::visit(Overloaded{
                   [&](const VectorSearch& x) {
                     wrap("VectorSearch", [&] {
                       s_.begin_object();
                       s_.key("vector");
                       vector_expr(x.vector);
                       s_.end_object();
                     });
                   },
                   [&](const VectorFusedSearch& x) {
                     wrap("VectorFusedSearch", [&] {
                       s_.begin_object();
                       s_.key("fusion");
                       s_.begin_object();
                       s_.key("params");
                       // The parameter names are data rather than fixed record keys, so they need
                       // both the sorting and the escaping of sorted_map.
                       sorted_map(x.fusion.params, [&](double d) { s_.f64(d); });
                       s_.key("strategy");
                       str(x.fusion.strategy);
                       s_.end_object();
                       s_.key("vectors");
                       list(x.vectors, [&](const VectorExpr& v) { vector_expr(v); });
                       s_.end_object();
                     });
                   },
                   [&](const SparseVectorSearch& x) {
                     wrap("SparseVectorSearch", [&] {
                       s_.begin_object();
                       s_.key("index_name");
                       opt_str(x.index_name);
                       s_.key("vector");
                       // The vector is again a variant, visited inside the record. For a literal,
                       // indices and values are written as two arrays, each in stored order; their
                       // lengths are not compared here.
                       std::visit(Overloaded{
                                      [&](const SparseVectorExpr::Literal& l) {
                                        wrap("Literal", [&] {
                                          s_.begin_object();
                                          s_.key("indices");
                                          list(l.vector.indices,
                                               [&](std::uint32_t i) { s_.u64(i); });
                                          s_.key("values");
                                          list(l.vector.values, [&](float f) { f32(f); });
                                          s_.end_object();
                                        });
                                      },
                                      [&](const SparseVectorExpr::Parameter& p) {
                                        wrap("Parameter", [&] { str(p.name); });
                                      },
                                  },
                                  x.vector.node);
                       s_.end_object();
                     });
                   },
                   [&](const SimilarityCondition& x) {
                     wrap("Similarity", [&] {
                       s_.begin_object();
                       s_.key("field");
                       str(x.field);
                       s_.key("operator");
                       // The key is "operator" while the field is called op. The written keys are
                       // fixed names of the format and do not follow the member names.
                       name(kCompareOp, x.op);
                       s_.key("threshold");
                       s_.f64(x.threshold);
                       s_.key("vector");
                       vector_expr(x.vector);
                       s_.end_object();
                     });
                   },
                   [&](const Comparison& x) {
                     wrap("Comparison", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       s_.key("operator");
                       name(kCompareOp, x.op);
                       s_.key("value");
                       value(x.value);
                       s_.end_object();
                     });
                   },
                   [&](const InCondition& x) {
                     wrap("In", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       s_.key("negated");
                       s_.boolean(x.negated);
                       s_.key("values");
                       values(x.values);
                       s_.end_object();
                     });
                   },
                   [&](const BetweenCondition& x) {
                     wrap("Between", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       // The high bound comes before the low one because keys are listed in byte
                       // order, not in the order in which a range is read.
                       s_.key("high");
                       value(x.high);
                       s_.key("low");
                       value(x.low);
                       s_.end_object();
                     });
                   },
                   [&](const LikeCondition& x) {
                     wrap("Like", [&] {
                       s_.begin_object();
                       s_.key("case_insensitive");
                       s_.boolean(x.case_insensitive);
                       s_.key("column");
                       str(x.column);
                       s_.key("pattern");
                       str(x.pattern);
                       s_.end_object();
                     });
                   },
                   [&](const IsNullCondition& x) {
                     wrap("IsNull", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       s_.key("is_null");
                       s_.boolean(x.is_null);
                       s_.end_object();
                     });
                   },
                   [&](const MatchCondition& x) {
                     wrap("Match", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       s_.key("query");
                       str(x.query);
                       s_.end_object();
                     });
                   },
                   [&](const GraphMatchPredicate& x) {
                     wrap("GraphMatch", [&] {
                       s_.begin_object();
                       s_.key("pattern");
                       graph_pattern(x.pattern);
                       s_.end_object();
                     });
                   },
                   [&](const ContainsCondition& x) {
                     wrap("Contains", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       s_.key("mode");
                       name(kContainsMode, x.mode);
                       s_.key("values");
                       values(x.values);
                       s_.end_object();
                     });
                   },
                   [&](const ContainsTextCondition& x) {
                     wrap("ContainsText", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       s_.key("query");
                       str(x.query);
                       s_.end_object();
                     });
                   },
                   [&](const GeoDistanceCondition& x) {
                     wrap("GeoDistance", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       s_.key("lat");
                       s_.f64(x.lat);
                       s_.key("lng");
                       s_.f64(x.lng);
                       s_.key("operator");
                       name(kCompareOp, x.op);
                       s_.key("threshold");
                       s_.f64(x.threshold);
                       s_.end_object();
                     });
                   },
                   [&](const GeoBboxCondition& x) {
                     wrap("GeoBbox", [&] {
                       s_.begin_object();
                       s_.key("column");
                       str(x.column);
                       s_.key("lat_max");
                       s_.f64(x.lat_max);
                       s_.key("lat_min");
                       s_.f64(x.lat_min);
                       s_.key("lng_max");
                       s_.f64(x.lng_max);
                       s_.key("lng_min");
                       s_.f64(x.lng_min);
                       s_.end_object();
                     });
                   },
                   [&](const Condition::And& x) {
                     // Keeps the left and right sides as they were parsed, so a AND b and b AND a
                     // give different text and different cache keys.
                     pair(
                         "And", [&] { condition(*x.left); }, [&] { condition(*x.right); });
                   },
                   [&](const Condition::Or& x) {
                     pair(
                         "Or", [&] { condition(*x.left); }, [&] { condition(*x.right); });
                   },
                   [&](const Condition::Not& x) { wrap("Not", [&] { condition(*x.inner); }); },
                   [&](const Condition::Group& x) { wrap("Group", [&] { condition(*x.inner); }); },
               },
               c.node);
  }
  // An absent condition becomes null under a key the caller has already written. Writing nothing
  // would leave that key without a value and break the output.
  void opt_condition(const std::optional<Condition>& c) {
    if (c)
      condition(*c);
    else
      s_.null();
  }

  // -- SELECT --

  void column(const Column& c) {
    s_.begin_object();
    s_.key("alias");
    opt_str(c.alias);
    s_.key("name");
    str(c.name);
    s_.end_object();
  }
  // The record holds only the alias, so a score without one is {"alias":null}.
  void similarity_score(const SimilarityScoreExpr& e) {
    s_.begin_object();
    s_.key("alias");
    opt_str(e.alias);
    s_.end_object();
  }
  void window_function(const WindowFunction& w) {
    s_.begin_object();
    s_.key("alias");
    opt_str(w.alias);
    s_.key("function_type");
    name(kWindowFunctionType, w.function_type);
    s_.key("over_clause");
    // The over clause is written even when both of its lists are empty; it then reads
    // {"order_by":[],"partition_by":[]}.
    s_.begin_object();
    s_.key("order_by");
    list(w.over_clause.order_by, [&](const WindowOrderBy& o) {
      s_.begin_object();
      s_.key("column");
      str(o.column);
      s_.key("descending");
      s_.boolean(o.descending);
      s_.end_object();
    });
    s_.key("partition_by");
    strs(w.over_clause.partition_by);
    s_.end_object();
    s_.end_object();
  }

  void select_columns(const SelectColumns& c) {
    // Shared by two cases: the plain list and the columns part of Mixed. Both therefore write
    // columns in the same shape.
    auto columns = [&](const std::vector<Column>& cs) {
      list(cs, [&](const Column& x) { column(x); });
    };
    auto aggregations = [&](const std::vector<AggregateFunction>& as) {
      list(as, [&](const AggregateFunction& a) { aggregate_function(a); });
    };
    std::visit(
        Overloaded{
            [&](const SelectColumns::All&) { s_.string("All"); },
            [&](const SelectColumns::Columns& x) { wrap("Columns", [&] { columns(x.columns); }); },
            [&](const SelectColumns::Aggregations& x) {
              wrap("Aggregations", [&] { aggregations(x.aggregations); });
            },
            [&](const SelectColumns::Mixed& x) {
              wrap("Mixed", [&] {
                s_.begin_object();
                s_.key("aggregations");
                aggregations(x.aggregations);
                s_.key("columns");
                columns(x.columns);
                // Three of the Mixed lists appear only when they hold something, while
                // aggregations and columns are written even if empty. The split is part of the
                // output format: moving a key from one group to the other changes the text of
                // existing queries.
                if (!x.qualified_wildcards.empty()) {
                  s_.key("qualified_wildcards");
                  strs(x.qualified_wildcards);
                }
                if (!x.similarity_scores.empty()) {
                  s_.key("similarity_scores");
                  list(x.similarity_scores,
                       [&](const SimilarityScoreExpr& e) { similarity_score(e); });
                }
                if (!x.window_functions.empty()) {
                  s_.key("window_functions");
                  list(x.window_functions, [&](const WindowFunction& w) { window_function(w); });
                }
                s_.end_object();
              });
            },
            [&](const SelectColumns::SimilarityScore& x) {
              wrap("SimilarityScore", [&] { similarity_score(x.expr); });
            },
            [&](const SelectColumns::QualifiedWildcard& x) {
              wrap("QualifiedWildcard", [&] { str(x.alias); });
            },
        },
        c.node);
  }

  void column_ref(const ColumnRef& r) {
    s_.begin_object();
    s_.key("column");
    str(r.column);
    s_.key("table");
    opt_str(r.table);
    s_.end_object();
  }

  void join(const JoinClause& j) {
    s_.begin_object();
    s_.key("alias");
    opt_str(j.alias);
    s_.key("condition");
    // The condition and the using columns are handled independently. Either may be null, and an
    // empty but present using list stays [] and not null.
    if (j.condition) {
      s_.begin_object();
      s_.key("left");
      column_ref(j.condition->left);
      s_.key("right");
      column_ref(j.condition->right);
      s_.end_object();
    } else {
      s_.null();
    }
    s_.key("join_type");
    name(kJoinType, j.join_type);
    s_.key("table");
    str(j.table);
    s_.key("using_columns");
    if (j.using_columns)
      strs(*j.using_columns);
    else
      s_.null();
    s_.end_object();
  }

  // Mixes two rules for absent values: dense_weight and sparse_weight are left out, while
  // graph_weight, k and vector_weight are written as null. The first two are also widened from
  // float, so 0.7f shows up as about 0.699999988.
  void fusion_clause(const FusionClause& f) {
    s_.begin_object();
    if (f.dense_weight) {
      s_.key("dense_weight");
      f32(*f.dense_weight);
    }
    s_.key("graph_weight");
    if (f.graph_weight)
      s_.f64(*f.graph_weight);
    else
      s_.null();
    s_.key("k");
    if (f.k)
      s_.u64(*f.k);
    else
      s_.null();
    if (f.sparse_weight) {
      s_.key("sparse_weight");
      f32(*f.sparse_weight);
    }
    s_.key("strategy");
    name(kFusionClauseStrategy, f.strategy);
    s_.key("vector_weight");
    if (f.vector_weight)
      s_.f64(*f.vector_weight);
    else
      s_.null();
    s_.end_object();
  }

  // Writes one complete select. Besides the top level of a query it also serves subqueries and the
  // steps of a compound query, so a change here shows up in all of them. Clauses that are absent
  // are written as null, so the set of keys at this level is the same for each select.
  void select(const SelectStatement& st) {
    s_.begin_object();
    s_.key("columns");
    select_columns(st.columns);
    s_.key("distinct");
    name(kDistinctMode, st.distinct);
    s_.key("from");
    str(st.from);
    s_.key("from_alias");
    // A list rather than an optional string, so a table without an alias gives [] and not null.
    strs(st.from_alias);
    s_.key("fusion_clause");
    if (st.fusion_clause)
      fusion_clause(*st.fusion_clause);
    else
      s_.null();
    s_.key("group_by");
    if (st.group_by) {
      s_.begin_object();
      s_.key("columns");
      strs(st.group_by->columns);
      s_.end_object();
    } else {
      s_.null();
    }
    s_.key("having");
    if (st.having) {
      s_.begin_object();
      s_.key("conditions");
      list(st.having->conditions, [&](const HavingCondition& h) {
        s_.begin_object();
        s_.key("aggregate");
        aggregate_function(h.aggregate);
        s_.key("operator");
        name(kCompareOp, h.op);
        s_.key("value");
        value(h.value);
        s_.end_object();
      });
      // The operators are kept in their own list beside the conditions. Both go out in stored
      // order, and it is that order which relates one to the other.
      s_.key("operators");
      list(st.having->operators, [&](LogicalOp op) { name(kLogicalOp, op); });
      s_.end_object();
    } else {
      s_.null();
    }
    s_.key("joins");
    list(st.joins, [&](const JoinClause& j) { join(j); });
    s_.key("limit");
    opt_u64(st.limit);
    s_.key("offset");
    opt_u64(st.offset);
    s_.key("order_by");
    // An order clause that is absent gives null, while one that is present but empty gives []. The
    // order of the entries is kept, since it is the sort priority.
    if (st.order_by) {
      list(*st.order_by, [&](const SelectOrderBy& o) {
        s_.begin_object();
        s_.key("descending");
        s_.boolean(o.descending);
        s_.key("expr");
        order_by_expr(o.expr);
        s_.end_object();
      });
    } else {
      s_.null();
    }
    s_.key("where_clause");
    opt_condition(st.where_clause);
    s_.key("with_clause");
    if (st.with_clause) {
      s_.begin_object();
      s_.key("options");
      // Options stay a list of key and value records, not an object, so their order and any
      // repeated key are preserved.
      list(st.with_clause->options, [&](const WithOption& o) {
        s_.begin_object();
        s_.key("key");
        str(o.key);
        s_.key("value");
        with_value(o.value);
        s_.end_object();
      });
      s_.end_object();
    } else {
      s_.null();
    }
    s_.end_object();
  }

  // -- Statements --

  void match_clause(const MatchClause& m) {
    s_.begin_object();
    s_.key("patterns");
    list(m.patterns, [&](const GraphPattern& p) { graph_pattern(p); });
    s_.key("return_clause");
    // The return clause is a plain member and not an optional, so its object is written for each
    // match clause.
    s_.begin_object();
    s_.key("items");
    list(m.return_clause.items, [&](const ReturnItem& i) {
      s_.begin_object();
      s_.key("alias");
      opt_str(i.alias);
      s_.key("expression");
      str(i.expression);
      s_.end_object();
    });
    s_.key("limit");
    opt_u64(m.return_clause.limit);
    s_.key("order_by");
    // Entries have the same two keys as in select(), but come from a different item type, so the
    // two loops have to be kept alike by hand.
    if (m.return_clause.order_by) {
      list(*m.return_clause.order_by, [&](const OrderByItem& o) {
        s_.begin_object();
        s_.key("descending");
        s_.boolean(o.descending);
        s_.key("expr");
        order_by_expr(o.expr);
        s_.end_object();
      });
    } else {
      s_.null();
    }
    s_.end_object();
    s_.key("where_clause");
    opt_condition(m.where_clause);
    s_.end_object();
  }

  void insert_statement(const InsertStatement& x) {
    s_.begin_object();
    s_.key("columns");
    strs(x.columns);
    s_.key("rows");
    // Each row is an array of values, giving an array of arrays. Row lengths are not compared with
    // the column list here.
    list(x.rows, [&](const std::vector<Value>& row) { values(row); });
    s_.key("table");
    str(x.table);
    s_.end_object();
  }

  void dml(const DmlStatement& d) {
    // The kind is used twice, for the name and for the switch, so both refer to the same variant
    // alternative.
    const std::string_view variant = name_of(kDmlVariant, d.kind());
    wrap(variant, [&] {
      // Each case must write exactly one record, as wrap() has already written the key. A new kind
      // needs a case here as well as a name in kDmlVariant.
      switch (d.kind()) {
        case DmlStatement::Kind::Insert:
          // Insert and Upsert are written by the same method, so they are picked by position;
          // std::get by type does not compile for a type that occurs twice in a variant. Positions
          // 0 and 1 therefore have to stay Insert and Upsert in the node's variant.
          insert_statement(std::get<0>(d.node));
          break;
        case DmlStatement::Kind::Upsert:
          insert_statement(std::get<1>(d.node));
          break;
        case DmlStatement::Kind::Update: {
          const auto& x = std::get<UpdateStatement>(d.node);
          s_.begin_object();
          s_.key("assignments");
          list(x.assignments, [&](const UpdateAssignment& a) {
            s_.begin_object();
            s_.key("column");
            str(a.column);
            s_.key("value");
            value(a.value);
            s_.end_object();
          });
          s_.key("table");
          str(x.table);
          s_.key("where_clause");
          opt_condition(x.where_clause);
          s_.end_object();
          break;
        }
        case DmlStatement::Kind::InsertEdge: {
          const auto& x = std::get<InsertEdgeStatement>(d.node);
          s_.begin_object();
          s_.key("collection");
          str(x.collection);
          s_.key("edge_id");
          // The edge id is optional when inserting and null when not given, whereas DeleteEdge
          // below always writes a number.
          opt_u64(x.edge_id);
          s_.key("label");
          str(x.label);
          s_.key("properties");
          // Edge properties are a list of pairs, so they become arrays of two in stored order and
          // are not sorted. Node patterns differ: their properties are a map and come out as a
          // sorted object.
          list(x.properties, [&](const std::pair<std::string, Value>& p) {
            s_.begin_array();
            str(p.first);
            value(p.second);
            s_.end_array();
          });
          s_.key("source");
          s_.u64(x.source);
          s_.key("target");
          s_.u64(x.target);
          s_.end_object();
          break;
        }
        case DmlStatement::Kind::Delete: {
          const auto& x = std::get<DeleteStatement>(d.node);
          s_.begin_object();
          s_.key("table");
          str(x.table);
          s_.key("where_clause");
          // A delete has a condition in any case, so it is written directly and never as null. The
          // update and select-edges records allow an absent one.
          condition(x.where_clause);
          s_.end_object();
          break;
        }
        case DmlStatement::Kind::DeleteEdge: {
          const auto& x = std::get<DeleteEdgeStatement>(d.node);
          s_.begin_object();
          s_.key("collection");
          str(x.collection);
          s_.key("edge_id");
          s_.u64(x.edge_id);
          s_.end_object();
          break;
        }
        case DmlStatement::Kind::SelectEdges: {
          const auto& x = std::get<SelectEdgesStatement>(d.node);
          s_.begin_object();
          s_.key("collection");
          str(x.collection);
          s_.key("limit");
          opt_u64(x.limit);
          s_.key("where_clause");
          opt_condition(x.where_clause);
          s_.end_object();
          break;
        }
        case DmlStatement::Kind::InsertNode: {
          const auto& x = std::get<InsertNodeStatement>(d.node);
          s_.begin_object();
          s_.key("collection");
          str(x.collection);
          s_.key("node_id");
          s_.u64(x.node_id);
          s_.key("payload");
          // The payload is already JSON and is embedded as it is, without the type names that
          // value() puts around query values.
          s_.json_value(x.payload);
          s_.end_object();
          break;
        }
      }
    });
  }

  void collection_kind(const CollectionKind& k) {
    std::visit(Overloaded{
                   [&](const CollectionKind::Vector& v) {
                     wrap("Vector", [&] {
                       const auto& p = v.params;
                       s_.begin_object();
                       s_.key("dimension");
                       // The dimension is required for a vector collection and written as a
                       // number. For a graph collection it is optional and may be null.
                       s_.u64(p.dimension);
                       s_.key("ef_construction");
                       opt_u64(p.ef_construction);
                       s_.key("m");
                       opt_u64(p.m);
                       s_.key("metric");
                       str(p.metric);
                       s_.key("storage");
                       opt_str(p.storage);
                       s_.end_object();
                     });
                   },
                   [&](const CollectionKind::Graph& g) {
                     wrap("Graph", [&] {
                       const auto& p = g.params;
                       s_.begin_object();
                       s_.key("dimension");
                       opt_u64(p.dimension);
                       s_.key("metric");
                       opt_str(p.metric);
                       s_.key("schema_mode");
                       // A schemaless graph is the bare string "Schemaless". A typed one is
                       // {"Typed":[...]} with one entry for each node or edge definition, in
                       // stored order.
                       std::visit(
                           Overloaded{
                               [&](const SchemaMode::Schemaless&) { s_.string("Schemaless"); },
                               [&](const SchemaMode::Typed& t) {
                                 wrap("Typed", [&] {
                                   list(t.definitions,
                                        [&](const SchemaDefinition& d) { schema(d); });
                                 });
                               },
                           },
                           p.schema_mode.node);
                       s_.end_object();
                     });
                   },
                   [&](const CollectionKind::Metadata&) { s_.string("Metadata"); },
               },
               k.node);
  }

  void schema(const SchemaDefinition& d) {
    std::visit(Overloaded{
                   [&](const SchemaDefinition::Node& n) {
                     wrap("Node", [&] {
                       s_.begin_object();
                       s_.key("name");
                       str(n.name);
                       s_.key("properties");
                       // Property names and their types are written as pairs of strings in
                       // declaration order.
                       string_pairs(n.properties);
                       s_.end_object();
                     });
                   },
                   [&](const SchemaDefinition::Edge& e) {
                     wrap("Edge", [&] {
                       s_.begin_object();
                       s_.key("from_type");
                       str(e.from_type);
                       s_.key("name");
                       str(e.name);
                       s_.key("to_type");
                       str(e.to_type);
                       s_.end_object();
                     });
                   },
               },
               d.node);
  }

  // Shared by CreateIndex and DropIndex, which differ only in the outer name. A field added here
  // would appear in both.
  void collection_and_field(std::string_view variant, const std::string& collection,
                            const std::string& field) {
    wrap(variant, [&] {
      s_.begin_object();
      s_.key("collection");
      str(collection);
      s_.key("field");
      str(field);
      s_.end_object();
    });
  }
  void collection_only(std::string_view variant, const std::string& collection) {
    wrap(variant, [&] {
      s_.begin_object();
      s_.key("collection");
      str(collection);
      s_.end_object();
    });
  }

  void ddl(const DdlStatement& d) {
    // Visits the statement type directly, so each case pairs a statement with its written name.
    // CreateCollection needs the most work, since its kind is a variant of its own.
    std::visit(Overloaded{
                   [&](const CreateCollectionStatement& x) {
                     wrap("CreateCollection", [&] {
                       s_.begin_object();
                       s_.key("kind");
                       collection_kind(x.kind);
                       s_.key("name");
                       str(x.name);
                       s_.end_object();
                     });
                   },
                   [&](const DropCollectionStatement& x) {
                     wrap("DropCollection", [&] {
                       s_.begin_object();
                       s_.key("if_exists");
                       s_.boolean(x.if_exists);
                       s_.key("name");
                       str(x.name);
                       s_.end_object();
                     });
                   },
                   [&](const CreateIndexStatement& x) {
                     collection_and_field("CreateIndex", x.collection, x.field);
                   },
                   [&](const DropIndexStatement& x) {
                     collection_and_field("DropIndex", x.collection, x.field);
                   },
                   [&](const AnalyzeStatement& x) { collection_only("Analyze", x.collection); },
                   [&](const TruncateStatement& x) { collection_only("Truncate", x.collection); },
                   [&](const AlterCollectionStatement& x) {
                     wrap("AlterCollection", [&] {
                       s_.begin_object();
                       s_.key("collection");
                       str(x.collection);
                       s_.key("options");
                       string_pairs(x.options);
                       s_.end_object();
                     });
                   },
               },
               d.node);
  }

  void introspection(const IntrospectionStatement& i) {
    std::visit(
        Overloaded{
            [&](const IntrospectionStatement::ShowCollections&) { s_.string("ShowCollections"); },
            [&](const DescribeCollectionStatement& x) {
              wrap("DescribeCollection", [&] {
                s_.begin_object();
                s_.key("name");
                str(x.name);
                s_.end_object();
              });
            },
            [&](const IntrospectionStatement::Explain& x) {
              // An explained query is written in full inside the outer one, so the result is a
              // query record nested in a query record. The pointer must be set.
              wrap("Explain", [&] { query(*x.query); });
            },
        },
        i.node);
  }

  void query(const Query& q) {
    // Writes the root record of a query. The keys compound, dml, match_clause and select are
    // written for each query; admin, ddl, introspection, let_bindings and train appear only when
    // present. A plain select thus reads
    // {"compound":null,"dml":null,"match_clause":null,"select":{...}}.
    s_.begin_object();
    if (q.admin) {
      s_.key("admin");
      // Relies on the admin statement holding a FlushStatement; std::get throws for any other
      // alternative. If a second admin statement is added, this has to become a visit.
      const auto& flush = std::get<FlushStatement>(q.admin->node);
      wrap("Flush", [&] {
        s_.begin_object();
        s_.key("collection");
        opt_str(flush.collection);
        s_.key("full");
        s_.boolean(flush.full);
        s_.end_object();
      });
    }
    s_.key("compound");
    if (q.compound) {
      s_.begin_object();
      s_.key("operations");
      // Each step is an array of two: the operator's name, then the select it applies to. The
      // first select of the chain is not in this list; it is the one under the select key.
      list(q.compound->operations, [&](const std::pair<SetOperator, SelectStatement>& step) {
        s_.begin_array();
        name(kSetOperator, step.first);
        select(step.second);
        s_.end_array();
      });
      s_.end_object();
    } else {
      s_.null();
    }
    if (q.ddl) {
      s_.key("ddl");
      ddl(*q.ddl);
    }
    s_.key("dml");
    if (q.dml)
      dml(*q.dml);
    else
      s_.null();
    if (q.introspection) {
      s_.key("introspection");
      introspection(*q.introspection);
    }
    // An empty list leaves the key out altogether. Bindings are written in stored order and not
    // sorted by name.
    if (!q.let_bindings.empty()) {
      s_.key("let_bindings");
      list(q.let_bindings, [&](const LetBinding& b) {
        s_.begin_object();
        s_.key("expr");
        arithmetic(b.expr);
        s_.key("name");
        str(b.name);
        s_.end_object();
      });
    }
    s_.key("match_clause");
    if (q.match_clause)
      match_clause(*q.match_clause);
    else
      s_.null();
    s_.key("select");
    // Written for statements of any sort, including those where the work is described under ddl,
    // dml or admin. The select member is not optional, so it takes part in the cache key text
    // there too.
    select(q.select);
    if (q.train) {
      s_.key("train");
      s_.begin_object();
      s_.key("collection");
      str(q.train->collection);
      s_.key("params");
      // Training parameters form a map, so they come out sorted by name, unlike the with-options
      // of a select.
      sorted_map(q.train->params, [&](const WithValue& v) { with_value(v); });
      s_.end_object();
    }
    s_.end_object();
  }

  // -- Plans --

  void plan_node(const PlanNode& n) {
    // Plan nodes follow the pattern of the query forms: the node's name over its record. Strings
    // such as conditions, join_type and strategy are already text in the plan and are copied
    // without a name table.
    std::visit(Overloaded{
                   [&](const PlanNode::VectorSearch& x) {
                     wrap("VectorSearch", [&] {
                       s_.begin_object();
                       s_.key("candidates");
                       s_.u64(x.candidates);
                       s_.key("collection");
                       str(x.collection);
                       s_.key("ef_search");
                       s_.u64(x.ef_search);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::Filter& x) {
                     wrap("Filter", [&] {
                       s_.begin_object();
                       s_.key("conditions");
                       str(x.conditions);
                       // The estimates are left out when unknown, so a reader can tell "no
                       // estimate" from an estimate of 0 rows.
                       if (x.estimated_rows) {
                         s_.key("estimated_rows");
                         s_.u64(*x.estimated_rows);
                       }
                       if (x.estimation_method) {
                         s_.key("estimation_method");
                         str(*x.estimation_method);
                       }
                       s_.key("selectivity");
                       s_.f64(x.selectivity);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::Limit& x) {
                     wrap("Limit", [&] {
                       s_.begin_object();
                       s_.key("count");
                       s_.u64(x.count);
                       // The flag is written only when true; a missing key therefore means that it
                       // is false.
                       if (x.is_default) {
                         s_.key("is_default");
                         s_.boolean(true);
                       }
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::Offset& x) {
                     wrap("Offset", [&] {
                       s_.begin_object();
                       s_.key("count");
                       s_.u64(x.count);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::TableScan& x) {
                     wrap("TableScan", [&] {
                       s_.begin_object();
                       s_.key("collection");
                       str(x.collection);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::IndexLookup& x) {
                     wrap("IndexLookup", [&] {
                       s_.begin_object();
                       s_.key("label");
                       str(x.label);
                       s_.key("property");
                       str(x.property);
                       s_.key("value");
                       str(x.value);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::Sequence& x) {
                     // The only node with children. Its steps are written as a bare array in
                     // stored order, each through plan_node() again, so sequences may nest.
                     wrap("Sequence",
                          [&] { list(x.steps, [&](const PlanNode& step) { plan_node(step); }); });
                   },
                   [&](const PlanNode::MatchTraversal& x) {
                     wrap("MatchTraversal", [&] {
                       s_.begin_object();
                       if (!x.edge_index.empty()) {
                         s_.key("edge_index");
                         strs(x.edge_index);
                       }
                       s_.key("has_similarity");
                       s_.boolean(x.has_similarity);
                       s_.key("max_depth");
                       s_.u64(x.max_depth);
                       s_.key("relationship_count");
                       s_.u64(x.relationship_count);
                       s_.key("similarity_threshold");
                       // Stays null when absent, in contrast to edge_index above, which disappears
                       // when empty.
                       if (x.similarity_threshold)
                         f32(*x.similarity_threshold);
                       else
                         s_.null();
                       s_.key("start_labels");
                       strs(x.start_labels);
                       s_.key("strategy");
                       str(x.strategy);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::Join& x) {
                     wrap("Join", [&] {
                       s_.begin_object();
                       s_.key("join_type");
                       str(x.join_type);
                       s_.key("table");
                       str(x.table);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::GroupBy& x) {
                     wrap("GroupBy", [&] {
                       s_.begin_object();
                       s_.key("columns");
                       strs(x.columns);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::Aggregate& x) {
                     wrap("Aggregate", [&] {
                       s_.begin_object();
                       s_.key("functions");
                       strs(x.functions);
                       s_.end_object();
                     });
                   },
                   [&](const PlanNode::Sort& x) {
                     wrap("Sort", [&] {
                       s_.begin_object();
                       s_.key("keys");
                       strs(x.keys);
                       s_.end_object();
                     });
                   },
               },
               n.node);
  }

  void query_plan(const QueryPlan& p) {
    s_.begin_object();
    // Tests whether a value is known, not whether it was a hit. A known miss is written as false,
    // and the key is missing only when nothing is recorded.
    if (p.cache_hit) {
      s_.key("cache_hit");
      s_.boolean(*p.cache_hit);
    }
    if (p.candidate_path) {
      s_.key("candidate_path");
      str(*p.candidate_path);
    }
    s_.key("estimated_cost_ms");
    s_.f64(p.estimated_cost_ms);
    s_.key("filter_strategy");
    name(kFilterStrategy, p.filter_strategy);
    if (p.fusion_info) {
      s_.key("fusion_info");
      s_.begin_object();
      // Inside the fusion record both k and weights are left out when absent, whereas the fusion
      // clause of a query writes null for a missing k.
      if (p.fusion_info->k) {
        s_.key("k");
        s_.u64(*p.fusion_info->k);
      }
      s_.key("strategy");
      str(p.fusion_info->strategy);
      if (p.fusion_info->weights) {
        s_.key("weights");
        str(*p.fusion_info->weights);
      }
      s_.end_object();
    }
    s_.key("index_used");
    // The index is an enum and needs the name table, but only when one was used; otherwise the key
    // stays with null.
    if (p.index_used)
      name(kIndexType, *p.index_used);
    else
      s_.null();
    if (!p.let_bindings.empty()) {
      s_.key("let_bindings");
      strs(p.let_bindings);
    }
    if (p.plan_reuse_count) {
      s_.key("plan_reuse_count");
      s_.u64(*p.plan_reuse_count);
    }
    s_.key("root");
    // The whole node tree is written under this one key; the other keys describe the plan as a
    // whole.
    plan_node(p.root);
    if (p.route) {
      s_.key("route");
      str(*p.route);
    }
    if (p.run_strategy) {
      s_.key("run_strategy");
      str(*p.run_strategy);
    }
    if (!p.with_options.empty()) {
      s_.key("with_options");
      string_pairs(p.with_options);
    }
    s_.end_object();
  }

 private:
  S& s_;
};

// Runs one form over a fresh value sink and returns the tree. The callback receives the form and
// must write exactly one value. If it wrote nothing, the result would be null.
template <class F>
JsonValue build_value(F&& write) {
  ValueSink sink;
  Form<ValueSink> form(sink);
  write(form);
  return sink.take();
}

}  // namespace

// This function and the converters after it, up to query_plan_to_value, each run the Form method
// for their type. A part converted alone therefore equals the same part inside a whole converted
// query or plan.
JsonValue query_to_value(const Query& query) {
  return build_value([&](auto& f) { f.query(query); });
}
JsonValue select_statement_to_value(const SelectStatement& select) {
  return build_value([&](auto& f) { f.select(select); });
}
JsonValue condition_to_value(const Condition& condition) {
  return build_value([&](auto& f) { f.condition(condition); });
}
JsonValue value_to_value(const Value& value) {
  return build_value([&](auto& f) { f.value(value); });
}
JsonValue arithmetic_expr_to_value(const ArithmeticExpr& expr) {
  return build_value([&](auto& f) { f.arithmetic(expr); });
}
JsonValue temporal_expr_to_value(const TemporalExpr& expr) {
  return build_value([&](auto& f) { f.temporal(expr); });
}
JsonValue order_by_expr_to_value(const OrderByExpr& expr) {
  return build_value([&](auto& f) { f.order_by_expr(expr); });
}
JsonValue aggregate_function_to_value(const AggregateFunction& function) {
  return build_value([&](auto& f) { f.aggregate_function(function); });
}
JsonValue vector_expr_to_value(const VectorExpr& vector) {
  return build_value([&](auto& f) { f.vector_expr(vector); });
}
JsonValue with_value_to_value(const WithValue& value) {
  return build_value([&](auto& f) { f.with_value(value); });
}
JsonValue graph_pattern_to_value(const GraphPattern& pattern) {
  return build_value([&](auto& f) { f.graph_pattern(pattern); });
}
JsonValue plan_node_to_value(const PlanNode& node) {
  return build_value([&](auto& f) { f.plan_node(node); });
}
JsonValue query_plan_to_value(const QueryPlan& plan) {
  return build_value([&](auto& f) { f.query_plan(plan); });
}

// Pairs the plan in its structured form with a tree text supplied by the caller. The text is taken
// as given and is not checked against the plan.
JsonValue explain_answer(const QueryPlan& plan, std::string_view tree) {
  JsonObject payload;
  payload.set("plan", query_plan_to_value(plan));
  payload.set("tree", JsonValue(tree));
  return JsonValue(std::move(payload));
}

// Rebuilds a value with the keys of each object sorted, at any depth, while arrays keep their
// order. {"b":1,"a":[{"d":2,"c":3}]} becomes {"a":[{"c":3,"d":2}],"b":1}. The input is left
// unchanged, and the depth of the calls follows the nesting of the value.
JsonValue canonicalize_json_value(const JsonValue& value) {
  if (value.is_array()) {
    JsonArray out;
    out.reserve(value.as_array().size());
    for (const auto& element : value.as_array()) out.push_back(canonicalize_json_value(element));
    return JsonValue(std::move(out));
  }
  if (value.is_object()) {
    // Members are collected in whatever order the object gives them, and from_unsorted puts the
    // keys in order afterwards.
    std::vector<json::Member> members;
    members.reserve(value.as_object().size());
    for (const auto& [key, member] : value.as_object())
      members.emplace_back(key, canonicalize_json_value(member));
    return JsonValue(JsonObject::from_unsorted(std::move(members)));
  }
  // Strings, numbers, booleans and null have no inner order, so they are returned as they are.
  return value;
}

// Appends without clearing the string first. The sink starts with no comma due, so text already in
// the string does not get one after it.
void append_query_form_text(const Query& query, std::string& out) {
  TextSink sink(out);
  Form<TextSink> form(sink);
  form.query(query);
}

// Builds the cache key from the query's own content. Literals are in the text, so two queries that
// differ in one literal get different keys, while parameters count by name only and share a key
// whatever is bound to them. Keeping the text beside the hash makes it possible to tell apart two
// queries whose 64-bit hashes are equal.
PlanCacheKeyText plan_cache_key_text(const Query& query) {
  std::string text;
  // Only a starting capacity, to save early reallocations; longer texts grow as usual.
  text.reserve(128);
  append_query_form_text(query, text);
  // Must come before the return statement, which moves the text into the shared string. Hashing
  // afterwards would read a moved-from string.
  const std::uint64_t hash = XXH3_64bits(text.data(), text.size());
  return {std::make_shared<const std::string>(std::move(text)), hash};
}

// Gathers the from table and the joined tables of the main select and of each compound step. The
// result is sorted and free of duplicates: from a joined with b and a gives a, b.
std::vector<std::string> collect_query_collections(const Query& query) {
  std::vector<std::string> names;
  auto add_select = [&](const SelectStatement& s) {
    // The name is added as it stands, so a select whose from is empty contributes an empty string.
    // Aliases are not added.
    names.push_back(s.from);
    for (const auto& join : s.joins) names.push_back(join.table);
  };
  add_select(query.select);
  if (query.compound) {
    for (const auto& step : query.compound->operations) add_select(step.second);
  }
  std::ranges::sort(names);
  // std::unique drops only neighbouring repeats, so it depends on the sort before it. It merely
  // moves the kept names to the front, and erase then cuts off the rest.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace helvodb::helvoql
