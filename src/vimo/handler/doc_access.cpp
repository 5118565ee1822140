#include "vimo/handler/doc_access.h"

#include "vimo/containers/richtext_container_state.h"
#include "vimo/core/fault.h"

namespace vimo {

namespace {

// Every edit reaches its text through here: the state's own kind is checked instead of a
// dynamic_cast (only RichtextContainerState, a final class, answers rich text).
RichtextContainerState& as_text(ContainerState& state) {
  if (state.kind() != StateKind::richtext) {
    internal_fault("the state of a text container is not rich text");
  }
  return static_cast<RichtextContainerState&>(state);
}

}  // namespace

RichtextState& text_state_mut(DocState& state, ContainerIdx idx) {
  return as_text(state.store().get_state_mut(idx)).content().built();
}

const RichtextState* decoded_text_state(DocState& state, ContainerIdx idx) {
  ContainerWrapper* wrapper = state.store().peek(idx);
  if (wrapper == nullptr || !wrapper->is_decoded()) return nullptr;
  return &as_text(wrapper->state()).content().view();
}

}  // namespace vimo
