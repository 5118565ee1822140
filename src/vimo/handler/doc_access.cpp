#include "vimo/handler/doc_access.h"

#include "vimo/containers/richtext_container_state.h"
#include "vimo/core/fault.h"

namespace vimo {

namespace {

RichtextContainerState& as_text(ContainerState& state) {
  auto* text = dynamic_cast<RichtextContainerState*>(&state);
  if (text == nullptr) internal_fault("the state of a text container is not rich text");
  return *text;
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
