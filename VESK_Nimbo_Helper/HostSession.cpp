/*
 * Keeps the table of controller sessions, from registration through authorisation to removal, and
 * sends broadcasts to the authorised ones. Loops that cancel connections walk a copied list of
 * shared pointers, so the table may change meanwhile and the sessions stay alive.
 */
#include "VESK_Nimbo_Helper/HostSession.h"

namespace vesk::host {

std::shared_ptr<HostSession> HostSessionManager::registerSession(const std::shared_ptr<HostConnection> &wire) {
  auto session = std::make_shared<HostSession>(wire);
  // The session owns its connection, so the address used as key cannot be reused while the entry
  // stands.
  sessionsByWire_[wire.get()] = session;
  return session;
}

std::shared_ptr<HostSession> HostSessionManager::session(const HostConnection *wire) const {
  auto found = sessionsByWire_.find(wire);
  return found == sessionsByWire_.end() ? nullptr : found->second;
}

std::shared_ptr<HostSession> HostSessionManager::remove(const HostConnection *wire) {
  auto found = sessionsByWire_.find(wire);
  if (found == sessionsByWire_.end())
    return nullptr;
  auto session = std::move(found->second);
  sessionsByWire_.erase(found);
  return session;
}

void HostSessionManager::authorize(HostSession &session, const std::string &deviceID, const std::string &deviceName) {
  for (const auto &other : authorizedSessions()) {
    // A session that has no device id yet never equals the given one, so it is left alone.
    if (other.get() == &session || other->deviceID != deviceID)
      continue;
    // The flag is cleared before the cancel, so the old session is already out of broadcasts when
    // its connection ends.
    other->authorized = false;
    other->wire->cancel();
  }
  session.deviceID = deviceID;
  session.deviceName = deviceName;
  session.authorized = true;
}

void HostSessionManager::disconnect(const std::string &deviceID) {
  for (const auto &session : allSessions()) {
    if (session->deviceID != deviceID)
      continue;
    session->authorized = false;
    session->wire->cancel();
    // Erasing by key does nothing if the entry is already gone.
    sessionsByWire_.erase(session->wire.get());
  }
}

void HostSessionManager::closeAll() {
  auto sessions = allSessions();
  for (const auto &session : sessions)
    session->wire->cancel();
  sessionsByWire_.clear();
}

std::vector<std::shared_ptr<HostSession>> HostSessionManager::authorizedSessions() const {
  std::vector<std::shared_ptr<HostSession>> sessions;
  for (const auto &[wire, session] : sessionsByWire_)
    if (session->authorized)
      sessions.push_back(session);
  return sessions;
}

std::vector<std::shared_ptr<HostSession>> HostSessionManager::allSessions() const {
  std::vector<std::shared_ptr<HostSession>> sessions;
  for (const auto &[wire, session] : sessionsByWire_)
    sessions.push_back(session);
  return sessions;
}

void HostStateBroadcaster::broadcast(const wire::ControllerWirePayload &payload) const {
  // A fresh id for each send keeps message ids distinct between controllers.
  for (const auto &session : sessions_.authorizedSessions())
    session->wire->send(payload, core::Uuid::random(), std::nullopt);
}

} // namespace vesk::host
