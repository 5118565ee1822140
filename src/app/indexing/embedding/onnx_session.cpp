/*
 * Opens an ONNX model through the runtime's C interface and runs it on one token sequence at a
 * time. open() creates the process environment on first use, sets the thread counts, and notes
 * which inputs the model takes and which output to read. run() wraps the caller's arrays as
 * tensors in that noted order and returns an OnnxOutput, which owns the result and gives a view of
 * its floats. Calls that return a status go through failed(), which turns it into text and
 * releases it.
 */
#include "app/indexing/embedding/onnx_session.h"

#include <onnxruntime_c_api.h>

#include <mutex>
#include <optional>
#include <utility>

#include "base/thread_pool.h"

namespace tavlo::app::embedding {
namespace {

// GetApi answers null when the library does not support the version compiled against;
// environment() tests for that before other calls use the pointer.
const OrtApi* api() {
  static const OrtApi* const instance = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return instance;
}

// The text of a failed call, the status released; nothing when the call succeeded.
std::optional<std::string> failed(OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  // The message belongs to the status, so it is copied before the release.
  std::string text = api()->GetErrorMessage(status);
  api()->ReleaseStatus(status);
  return text;
}

std::unexpected<Error> runtime_error(std::string text) {
  return fail(ErrorKind::unavailable, "ONNX Runtime: " + std::move(text));
}

// The one environment of the process: made on first use, never released (the runtime's own
// threads may outlive any session).
Result<OrtEnv*> environment() {
  // The outcome of the first attempt is kept, failure included: later calls return the same error
  // and do not try again.
  static std::once_flag once;
  static OrtEnv* env = nullptr;
  static std::string error;
  std::call_once(once, [] {
    if (api() == nullptr) {
      error = "the runtime library does not offer this API version";
      return;
    }
    if (auto text = failed(api()->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "tavlo", &env))) {
      error = *text;
      env = nullptr;
    }
  });
  if (env == nullptr) return runtime_error(error);
  return env;
}

// These deleters let unique_ptr release runtime objects on every return path; unique_ptr does not
// call them for null.
struct OptionsDeleter {
  void operator()(OrtSessionOptions* o) const { api()->ReleaseSessionOptions(o); }
};
struct TypeInfoDeleter {
  void operator()(OrtTypeInfo* t) const { api()->ReleaseTypeInfo(t); }
};
struct ShapeInfoDeleter {
  void operator()(OrtTensorTypeAndShapeInfo* t) const { api()->ReleaseTensorTypeAndShapeInfo(t); }
};
struct ValueDeleter {
  void operator()(OrtValue* v) const { api()->ReleaseValue(v); }
};

Result<std::string> session_name(OrtSession* session, std::size_t index, bool input) {
  OrtAllocator* allocator = nullptr;
  if (auto text = failed(api()->GetAllocatorWithDefaultOptions(&allocator)))
    return runtime_error(*text);
  char* name = nullptr;
  OrtStatus* status = input ? api()->SessionGetInputName(session, index, allocator, &name)
                            : api()->SessionGetOutputName(session, index, allocator, &name);
  if (auto text = failed(status)) return runtime_error(*text);
  // The runtime allocated the name, so it is copied and then given back to the same allocator.
  std::string out = name;
  (void)failed(api()->AllocatorFree(allocator, name));
  return out;
}

// The element type of a session's input or output.
Result<ONNXTensorElementDataType> element_type(OrtSession* session, std::size_t index, bool input) {
  OrtTypeInfo* raw = nullptr;
  OrtStatus* status = input ? api()->SessionGetInputTypeInfo(session, index, &raw)
                            : api()->SessionGetOutputTypeInfo(session, index, &raw);
  if (auto text = failed(status)) return runtime_error(*text);
  std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> info(raw);
  // Points into info and is not owned, so info has to stay alive while it is used. It stays null
  // when the value is not a tensor, a sequence or a map for example.
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto text = failed(api()->CastTypeInfoToTensorInfo(info.get(), &tensor)))
    return runtime_error(*text);
  if (tensor == nullptr) return runtime_error("a model input or output is not a tensor");
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto text = failed(api()->GetTensorElementType(tensor, &type))) return runtime_error(*text);
  return type;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// The runtime library drops one small allocation of its own when its environment is made; it is
// not instrumented and not ours to free, so leak checks of programs that run a session skip it.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
#endif

// The view stays valid after the move, because the tensor's buffer stays where it is and only its
// owner changes. Clearing the source makes sure the value is released once.
OnnxOutput::OnnxOutput(OnnxOutput&& other) noexcept
    : value_(std::exchange(other.value_, nullptr)),
      shape_(std::move(other.shape_)),
      values_(std::exchange(other.values_, {})) {}

OnnxOutput& OnnxOutput::operator=(OnnxOutput&& other) noexcept {
  // Without this test a self-assignment would release the value it is about to keep.
  if (this != &other) {
    // The value held so far is released first, which ends any view taken from it.
    if (value_ != nullptr) api()->ReleaseValue(static_cast<OrtValue*>(value_));
    value_ = std::exchange(other.value_, nullptr);
    shape_ = std::move(other.shape_);
    values_ = std::exchange(other.values_, {});
  }
  return *this;
}

OnnxOutput::~OnnxOutput() {
  if (value_ != nullptr) api()->ReleaseValue(static_cast<OrtValue*>(value_));
}

// The source is left with a null session, which its destructor skips.
OnnxSession::OnnxSession(OnnxSession&& other) noexcept
    : session_(std::exchange(other.session_, nullptr)),
      input_names_(std::move(other.input_names_)),
      inputs_(std::move(other.inputs_)),
      output_name_(std::move(other.output_name_)) {}

OnnxSession& OnnxSession::operator=(OnnxSession&& other) noexcept {
  if (this != &other) {
    if (session_ != nullptr) api()->ReleaseSession(static_cast<OrtSession*>(session_));
    session_ = std::exchange(other.session_, nullptr);
    input_names_ = std::move(other.input_names_);
    inputs_ = std::move(other.inputs_);
    output_name_ = std::move(other.output_name_);
  }
  return *this;
}

// The environment a session was created in is never released, so it is still there whenever this
// runs, even at program exit.
OnnxSession::~OnnxSession() {
  if (session_ != nullptr) api()->ReleaseSession(static_cast<OrtSession*>(session_));
}

// Asks the base interface directly, so it answers even when the API version is not supported.
std::string OnnxSession::runtime_version() { return OrtGetApiBase()->GetVersionString(); }

// A `threads` of zero or less means as many as the process may use. The session is returned only
// after its inputs and its chosen output have passed the type checks.
Result<OnnxSession> OnnxSession::open(const std::filesystem::path& model_file, int threads) {
  OrtEnv* env = TAVLO_TRY(environment());
  OrtSessionOptions* raw_options = nullptr;
  if (auto text = failed(api()->CreateSessionOptions(&raw_options))) return runtime_error(*text);
  std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw_options);
  if (auto text = failed(api()->SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_ALL)))
    return runtime_error(*text);
  // Left to itself the runtime opens one thread per core of the machine and pins each to its
  // core, outside the CPUs this process was allowed (taskset, cgroups). A count of our own keeps
  // its threads unpinned, so they inherit the caller's affinity, and as many as it allows.
  if (threads <= 0) threads = static_cast<int>(usable_cpu_count());
  if (auto text = failed(api()->SetIntraOpNumThreads(options.get(), threads)))
    return runtime_error(*text);
  // Parallel work is kept inside single operators, where `threads` applies, and not spread across
  // several at once.
  if (auto text = failed(api()->SetInterOpNumThreads(options.get(), 1)))
    return runtime_error(*text);

  OnnxSession out;
  OrtSession* session = nullptr;
  if (auto text = failed(api()->CreateSession(env, model_file.c_str(), options.get(), &session)))
    return runtime_error(*text);
  // Handed to `out` at once, so each early return below releases the session through the
  // destructor.
  out.session_ = session;

  std::size_t input_count = 0;
  if (auto text = failed(api()->SessionGetInputCount(session, &input_count)))
    return runtime_error(*text);
  // input_names_ and inputs_ grow together and share an index; run() relies on that. A model
  // without token_type_ids works as well, since only the inputs listed here are fed.
  for (std::size_t i = 0; i < input_count; ++i) {
    std::string name = TAVLO_TRY(session_name(session, i, true));
    Input input;
    if (name == "input_ids")
      input = Input::ids;
    else if (name == "attention_mask")
      input = Input::mask;
    else if (name == "token_type_ids")
      input = Input::type_ids;
    else
      return runtime_error("the model needs an input this pipeline does not give: " + name);
    // run() builds 64-bit integer tensors for all inputs, so another type is refused here and not
    // at the first run.
    if (TAVLO_TRY(element_type(session, i, true)) != ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64)
      return runtime_error("the model input " + name + " is not 64-bit integers");
    out.input_names_.push_back(std::move(name));
    out.inputs_.push_back(input);
  }
  std::size_t output_count = 0;
  if (auto text = failed(api()->SessionGetOutputCount(session, &output_count)))
    return runtime_error(*text);
  // Also makes index 0 valid for the choice below.
  if (output_count == 0) return runtime_error("the model has no output");
  std::size_t chosen = 0;
  for (std::size_t i = 0; i < output_count; ++i) {
    std::string name = TAVLO_TRY(session_name(session, i, false));
    // The first output is the fallback and "last_hidden_state" replaces it wherever it stands: for
    // pooler_output, last_hidden_state the choice ends at index 1. With a single output of another
    // name it stays at 0.
    if (i == 0 || name == "last_hidden_state") {
      out.output_name_ = std::move(name);
      chosen = i;
    }
  }
  // run() reads the result as const float*, which holds only for this element type.
  if (TAVLO_TRY(element_type(session, chosen, false)) != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return runtime_error("the model output " + out.output_name_ + " is not 32-bit floats");
  return out;
}

Result<OnnxOutput> OnnxSession::run(std::span<const std::int64_t> ids,
                                    std::span<const std::int64_t> mask,
                                    std::span<const std::int64_t> type_ids) const {
  // The tensor shape is taken from ids and used for all three arrays, so the lengths have to
  // agree. Empty input is refused with the same error.
  if (ids.size() != mask.size() || ids.size() != type_ids.size() || ids.empty())
    return fail(ErrorKind::invalid_input, "Model input sequences differ in length");
  // Describes plain CPU memory; created on the first run and kept for the process. If that fails
  // the null is kept as well, and later runs report the same error.
  static OrtMemoryInfo* const memory = [] {
    OrtMemoryInfo* info = nullptr;
    (void)failed(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &info));
    return info;
  }();
  if (memory == nullptr) return runtime_error("no CPU memory information");
  // A batch of one: 12 ids give the shape [1, 12].
  const std::int64_t shape[2] = {1, static_cast<std::int64_t>(ids.size())};
  // `tensors` owns the wrappers, while `values` and `names` only borrow, in the same order, for
  // the call to Run.
  std::vector<std::unique_ptr<OrtValue, ValueDeleter>> tensors;
  std::vector<const OrtValue*> values;
  std::vector<const char*> names;
  for (std::size_t i = 0; i < inputs_.size(); ++i) {
    std::span<const std::int64_t> data = inputs_[i] == Input::ids    ? ids
                                         : inputs_[i] == Input::mask ? mask
                                                                     : type_ids;
    // The tensor uses the caller's memory without copying it, so the spans have to stay valid
    // until Run returns.
    OrtValue* tensor = nullptr;
    // The runtime only reads its inputs; the C interface takes them as mutable.
    if (auto text = failed(api()->CreateTensorWithDataAsOrtValue(
            memory, const_cast<std::int64_t*>(data.data()), data.size_bytes(), shape, 2,
            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &tensor)))
      return runtime_error(*text);
    tensors.emplace_back(tensor);
    values.push_back(tensor);
    names.push_back(input_names_[i].c_str());
  }
  const char* output_names[1] = {output_name_.c_str()};
  OrtValue* result = nullptr;
  // The null run options stand for the defaults. One output is asked for, so one result pointer is
  // enough.
  if (auto text = failed(api()->Run(static_cast<OrtSession*>(session_), nullptr, names.data(),
                                    values.data(), values.size(), output_names, 1, &result)))
    return runtime_error(*text);
  OnnxOutput out;
  // Ownership passes to `out` before the next call that can fail, so an early return still
  // releases the result.
  out.value_ = result;
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  if (auto text = failed(api()->GetTensorTypeAndShape(result, &raw_info)))
    return runtime_error(*text);
  std::unique_ptr<OrtTensorTypeAndShapeInfo, ShapeInfoDeleter> info(raw_info);
  std::size_t rank = 0;
  if (auto text = failed(api()->GetDimensionsCount(info.get(), &rank))) return runtime_error(*text);
  out.shape_.resize(rank);
  if (auto text = failed(api()->GetDimensions(info.get(), out.shape_.data(), rank)))
    return runtime_error(*text);
  std::size_t count = 0;
  // The product of the dimensions: [1, 12, 384] gives 4608 floats.
  if (auto text = failed(api()->GetTensorShapeElementCount(info.get(), &count)))
    return runtime_error(*text);
  void* data = nullptr;
  if (auto text = failed(api()->GetTensorMutableData(result, &data))) return runtime_error(*text);
  // A view into the result's own buffer, valid as long as an OnnxOutput holds that value; a caller
  // that needs the floats longer copies them, as embed_encoding does.
  out.values_ = std::span<const float>(static_cast<const float*>(data), count);
  return out;
}

}  // namespace tavlo::app::embedding
