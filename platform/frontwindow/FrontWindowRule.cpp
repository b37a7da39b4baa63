/*
 * Decides which window is in front from what applications say, from walks over all of them and
 * from answers to single asks. Each application is held under its connection with its last active
 * window, the order of its word and the time its silence began; `front_` names the one whose
 * window counts. Events change that state, and `decide` turns it into a window, a request to ask,
 * an untold answer with its reason, or none. While `front_` is set, its application must be held
 * and have a window, because several methods read both without a check. Whatever drops that window
 * must therefore clear `front_` too.
 */
#include "platform/frontwindow/FrontWindowRule.h"

#include <algorithm>
#include <set>

namespace vesk::platform {

// Finds the application or adds it, making room first by dropping the one heard longest ago. The
// one in front is passed over, since `front_` would then name nothing: with words heard at 3, 5
// and 7 and the first in front, the one at 5 goes.
FrontWindowRule::Application &FrontWindowRule::hold(const std::string &owner) {
  if (auto found = applications_.find(owner); found != applications_.end())
    return found->second;
  if (applications_.size() >= maximumApplications) {
    auto oldest = applications_.end();
    for (auto each = applications_.begin(); each != applications_.end(); ++each)
      if (each->first != front_ && (oldest == applications_.end() || each->second.heard < oldest->second.heard))
        oldest = each;
    if (oldest != applications_.end())
      applications_.erase(oldest);
  }
  auto &application = applications_[owner];
  application.heard = ++order_;
  return application;
}

// Any word ends a silence. Clearing `lapsedTaken` as well lets a later silence be told anew.
void FrontWindowRule::spoke(Application &application) {
  application.heard = ++order_;
  application.silentSince.reset();
  application.lapsedTaken = false;
}

void FrontWindowRule::frontWent() {
  front_.reset();
  askNeeded_ = true;
}

void FrontWindowRule::said(const std::string &owner, const FrontWindow &window, bool active) {
  if (!active) {
    auto found = applications_.find(owner);
    if (found == applications_.end())
      return;
    auto &application = found->second;
    spoke(application);
    // Only the held window's own word counts. When a dialog of the same application has become
    // active and the first window then says it no longer is, the dialog stays in front.
    if (application.window && application.window->window == window.window) {
      application.window.reset();
      if (front_ == owner)
        frontWent();
    }
    return;
  }
  auto &application = hold(owner);
  spoke(application);
  application.window = window;
  application.wordOrder = ++order_;
  front_ = owner;
  opened_ = false;
}

void FrontWindowRule::gone(const std::string &owner) {
  if (applications_.erase(owner) > 0 && front_ == owner)
    frontWent();
}

void FrontWindowRule::forget() {
  applications_.clear();
  front_.reset();
  askNeeded_ = true;
  opened_ = false;
}

// A window already in front that belongs to the opened application stays. A process of 0 and a
// missing id are not compared, or two unknowns would pass for the same application. Otherwise no
// window is named until an application says it is active or is found so.
void FrontWindowRule::opened(pid_t processIdentifier, const std::optional<std::string> &applicationIdentifier) {
  if (front_) {
    const auto &window = *applications_.at(*front_).window;
    if ((processIdentifier > 0 && window.processIdentifier == processIdentifier) ||
        (applicationIdentifier && window.applicationIdentifier == applicationIdentifier))
      return;
  }
  front_.reset();
  opened_ = true;
}

// Takes one application's whole answer. With nothing found it drops the window but leaves `front_`
// to the caller, which must clear it when it names this owner.
void FrontWindowRule::take(const std::string &owner, Application &application,
                           const std::vector<const FrontWindow *> &found) {
  spoke(application);
  if (found.empty()) {
    application.window.reset();
    return;
  }
  // A window found active is a word of the walk's, newer than those said
  // before, unless it said so itself already.
  const FrontWindow *kept = nullptr;
  for (const auto *window : found)
    if (application.window && application.window->window == window->window)
      kept = window;
  // A window already held keeps its place in the order. Say the front's word is 8 and this one's
  // is 5: found again, it stays behind; a different window gets a new number, above 8, and comes
  // to the front.
  if (!kept) {
    kept = found.back();
    application.wordOrder = ++order_;
  }
  application.window = *kept;
  if (!front_ || applications_.at(*front_).wordOrder < application.wordOrder)
    front_ = owner;
  opened_ = false;
}

void FrontWindowRule::walked(const std::vector<std::pair<std::string, FrontWindow>> &active,
                             const std::vector<Silent> &silent, core::Instant now) {
  // Cleared first, as this walk is the answer that was needed.
  askNeeded_ = false;
  std::set<std::string> silentOwners;
  for (const auto &application : silent)
    silentOwners.insert(application.owner);
  std::map<std::string, std::vector<const FrontWindow *>> found;
  for (const auto &[owner, window] : active)
    if (!silentOwners.contains(owner))
      found[owner].push_back(&window);
  // Those that answered tell their words; the silent ones' stay.
  for (auto &[owner, application] : applications_)
    if (!silentOwners.contains(owner) && !found.contains(owner)) {
      // Clears `front_` directly and not through `frontWent`, which would ask for another walk
      // after each one that finds nothing. This runs before the found windows are taken, so the
      // newest word among them can become the front.
      take(owner, application, {});
      if (front_ == owner)
        front_.reset();
    }
  for (const auto &[owner, windows] : found)
    take(owner, hold(owner), windows);
  for (const auto &each : silent) {
    auto &application = hold(each.owner);
    // Silence counts from the first call left unanswered; later walks do not restart it, or it
    // would never lapse while walks go on.
    if (!application.silentSince) {
      application.silentSince = now;
      application.lapsedTaken = false;
    }
    if (!each.application.empty())
      application.name = each.application;
  }
}

void FrontWindowRule::heardLate(const std::string &owner, const std::vector<FrontWindow> &active) {
  auto held = applications_.find(owner);
  // An application no longer held, because it left or was dropped since, is not added again by a
  // late answer.
  if (held == applications_.end())
    return;
  std::vector<const FrontWindow *> found;
  for (const auto &window : active)
    found.push_back(&window);
  take(owner, held->second, found);
  // Here, unlike in a walk, no other application was asked, so a new walk has to find what is in
  // front.
  if (found.empty() && front_ == owner)
    frontWent();
}

void FrontWindowRule::answered(const std::string &owner, const std::string &window, Answer answer,
                               core::Instant asked, const std::string &name) {
  auto found = applications_.find(owner);
  if (found == applications_.end())
    return;
  auto &application = found->second;
  if (answer == Answer::unanswered) {
    if (!application.silentSince) {
      // Counted from when the ask was made, not from when its wait ran out.
      application.silentSince = asked;
      application.lapsedTaken = false;
    }
    if (!name.empty())
      application.name = name;
    return;
  }
  spoke(application);
  if (answer == Answer::notInFront && application.window && application.window->window == window) {
    application.window.reset();
    if (front_ == owner)
      frontWent();
  }
}

bool FrontWindowRule::silent(const std::string &owner) const {
  auto found = applications_.find(owner);
  return found != applications_.end() && found->second.silentSince.has_value();
}

bool FrontWindowRule::holds(const Application &application, core::Instant now) const {
  // A silent application's last word still counts until the bound; at exactly the bound it no
  // longer does.
  return !application.silentSince || now - *application.silentSince < silenceBound;
}

std::string FrontWindowRule::nameOf(const std::string &owner, const Application &application) {
  if (!application.name.empty())
    return application.name;
  if (application.window && !application.window->applicationName.empty())
    return application.window->applicationName;
  return owner;
}

// The order of the checks matters: a window that still holds wins even when a walk is wanted, and
// silent applications are named only once a walk has been made and nothing was opened since.
FrontWindowRule::Decision FrontWindowRule::decide(core::Instant now) const {
  if (front_) {
    const auto &application = applications_.at(*front_);
    if (holds(application, now))
      return {Decision::Kind::window, application.window, {}};
  }
  if (askNeeded_)
    return {Decision::Kind::ask, std::nullopt, {}};
  if (opened_)
    return {Decision::Kind::none, std::nullopt, {}};
  std::vector<std::string> names;
  for (const auto &[owner, application] : applications_)
    if (application.silentSince && holds(application, now)) {
      auto name = nameOf(owner, application);
      // Two silent connections with the same name are told once.
      if (std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(std::move(name));
    }
  if (!names.empty())
    return {Decision::Kind::untold, std::nullopt, untoldWhy(names)};
  return {Decision::Kind::none, std::nullopt, {}};
}

std::vector<std::string> FrontWindowRule::notAwaited(core::Instant now) const {
  std::vector<std::string> owners;
  // Once something was opened, every silent application is listed at once; otherwise only those
  // silent past the bound.
  for (const auto &[owner, application] : applications_)
    if (application.silentSince && (opened_ || !holds(application, now)))
      owners.push_back(owner);
  return owners;
}

// Tells each lapse once. With a front that lapsed only that one is named, and the others are
// marked as told without a word. While the front holds, or a walk is still wanted and there is no
// front, nothing is marked, so a lapse can be told later.
std::optional<std::string> FrontWindowRule::takeLapsed(core::Instant now) {
  if (front_ ? holds(applications_.at(*front_), now) : askNeeded_)
    return std::nullopt;
  std::vector<std::string> names;
  for (auto &[owner, application] : applications_) {
    if (!application.silentSince || application.lapsedTaken || holds(application, now))
      continue;
    application.lapsedTaken = true;
    // Said where it held something: the window in front, or, none named,
    // which one is in front untold.
    if (front_ ? front_ == owner : !opened_)
      names.push_back(nameOf(owner, application));
  }
  if (names.empty())
    return std::nullopt;
  return untoldWhy(names);
}

std::string untoldWhy(const std::vector<std::string> &names) {
  if (names.empty())
    return {};
  if (names.size() == 1)
    return names.front() + " does not answer and may be in front";
  std::string joined;
  // Three names give "a, b and c do not answer; any of them may be in front"; two give "a and b do
  // not answer; either may be in front".
  for (std::size_t index = 0; index < names.size(); ++index)
    joined += (index == 0 ? "" : index + 1 == names.size() ? " and " : ", ") + names[index];
  return joined + " do not answer; " + (names.size() == 2 ? "either" : "any of them") + " may be in front";
}

} // namespace vesk::platform
