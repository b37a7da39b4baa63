/*
 * Builds the presentation for the controller's own surface, with braced values that must follow
 * the members' declaration order, the nested connection's included.
 */
#include "controller/ControllerClientPresentation.h"

namespace vesk::controller {

ControllerClientPresentation ControllerClientPresentation::local() {
  static const ControllerClientPresentation presentation{
      domain::ControllerSurfaceStyle::local,
      {},
      {ConnectionCapability::standalone, HostConnectionPhase::unavailable, "Local", std::nullopt},
      {domain::ControllerCapability::demo}};
  return presentation;
}

} // namespace vesk::controller
