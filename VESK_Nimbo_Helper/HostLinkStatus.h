#pragma once

#include <string>

namespace vesk::host {

// The state of the controller link as the window and the menu show it.
struct HostLinkStatus {
  // In this order; waiting and failed carry the network's explanation.
  enum class Kind { waiting, failed, starting, available, authenticating, connected, updateRequired };
  Kind kind = Kind::starting;
  std::string text;

  static HostLinkStatus waiting(std::string text) { return {Kind::waiting, std::move(text)}; }
  static HostLinkStatus failed(std::string text) { return {Kind::failed, std::move(text)}; }
  static HostLinkStatus starting() { return {Kind::starting, {}}; }
  static HostLinkStatus available() { return {Kind::available, {}}; }
  static HostLinkStatus authenticating() { return {Kind::authenticating, {}}; }
  static HostLinkStatus connected() { return {Kind::connected, {}}; }
  static HostLinkStatus updateRequired() { return {Kind::updateRequired, {}}; }

  // The state's name alone ("Available", "Waiting", ...), as the tray's
  // panel shows it.
  std::string title() const;
  // The name, with the reason after waiting and failed ("Waiting: <text>"),
  // for the console.
  std::string displayText() const;

  friend bool operator==(const HostLinkStatus &, const HostLinkStatus &) = default;
};

} // namespace vesk::host
