// vesk-test-dbus-service: one small session service on a private bus that
// records every call it gets, one line each, in a file, for the D-Bus
// backends' tests:
//
//   vesk-test-dbus-service --address ADDR --record FILE --role mpris --name NAME [--status Playing]
//   vesk-test-dbus-service --address ADDR --record FILE --role screensaver [--refuse METHOD]... [--late METHOD]...
//   vesk-test-dbus-service --address ADDR --record FILE --role logind
//   vesk-test-dbus-service --address ADDR --record FILE --role prompter
//   vesk-test-dbus-service --address ADDR --record FILE --role remote-desktop
//   vesk-test-dbus-service --address ADDR --record FILE --role secrets [--late METHOD]... [--item ITEM]...
//                          [--locked-collection] [--forget-sessions] [--forget-sessions-at-secrets]
//                          [--gone-at-attributes]
//   vesk-test-dbus-service --address ADDR --record FILE --role churn --names N --rounds R [--prefix P] [--pace C]
//
// The churner stands for media players (or, with another prefix, any
// programs) that come and go: in each of R rounds it asks for the N names
// "org.mpris.MediaPlayer2.churn0" ... (P0 ...) at once, waits for every
// answer, then releases them all the same way: 2 x N x R name changes, as
// fast as the bus answers, or at about C changes a second (each step of N
// changes followed by a pause of N / C seconds). It exports no player
// object, so a question to one of its names is refused. It then records
// "churned SECONDS", the processor time it used, and stays on the bus
// until it is ended.
//
// The prompter stands in for gnome-keyring's system prompter
// (org.gnome.keyring.SystemPrompter): it takes every prompt it is asked to
// begin, records "BeginPrompting", and never shows or answers one, as a
// prompt that waits for a user who is not there. It may be started by the
// bus's activation, so it writes its record file only once it owns its name.
//
// The remote desktop stands in for GNOME's compositor's remote-desktop
// service (org.gnome.Mutter.RemoteDesktop): CreateSession makes a session
// object (/org/gnome/Mutter/RemoteDesktop/Session/N), recorded as
// "CreateSession N"; each call on it is recorded with its arguments
// ("Start N", "NotifyKeyboardKeysym N 65293 true", "NotifyPointerMotionRelative
// N 3.5 -2", "Stop N"). As the compositor does, it refuses the release of
// a button the session did not press ("Invalid button event", recorded
// as "refused NotifyPointerButton N 272 false"). A session answers only the connection that made it
// (another gets AccessDenied) and ends when that connection leaves the bus
// ("ended N vanished") or on Stop, which emits its Closed as the compositor
// does. CloseSessions() on the control object ends every session as the
// user's × on GNOME's indicator does: Closed, recorded as "closed N", after
// which a call to it is answered UnknownMethod (its object is gone).
//
// The secrets role stands in for a Secret Service (org.freedesktop.secrets)
// that speaks only the plain transfer and hands back a prompt for every
// store, as a service does for a collection locked since it was looked at:
// OpenSession refuses any other algorithm (NotSupported, recorded as
// "OpenSession <algorithm> refused") and opens
// /org/freedesktop/secrets/session/1 for "plain" ("OpenSession plain");
// the default collection, /org/freedesktop/secrets/collection/login, is
// unlocked and holds nothing; CreateItem is recorded with its item's label
// ("CreateItem <label>") and answered with no item and the prompt
// /org/freedesktop/secrets/prompt/1, whose Prompt and Dismiss are recorded
// with its path ("Prompt ...", "Dismiss ..."), as the session's Close is.
// Each --item "SERVICE<TAB>ACCOUNT<TAB>SECRET" puts an item of the host's
// schema in it, /org/freedesktop/secrets/collection/login/N (N from 1),
// which SearchItems finds by its attributes, GetSecrets and its own
// GetSecret ("GetSecret N") give the secret of, and whose Attributes
// property names it, and whose Delete deletes it ("Delete N"). A SECRET of
// "@empty" is empty, "@large" 1 MiB, and "@locked" (or "@locked:SECRET")
// makes the item one SearchItems answers as locked (as one in another,
// locked collection), whose secret is never given and which Delete
// refuses ("refused Delete N": IsLocked) until the control's UnlockItems()
// unlocks every such item and announces CollectionChanged for another
// collection ("unlocked items"). A SECRET of "@kept:SECRET" makes an item
// whose Delete is answered UnknownObject and which stays ("kept Delete N"),
// as a service that says an item is gone while it keeps it. An --item "@phantoms=N" has a search of
// all the host's items answer N more paths where it stands among the
// items, of items that give no secret (a keyring another program filled);
// the control's DropPhantoms() takes them away. --locked-collection has
// the default collection read as locked, as the control's
// LockCollection() has it from then on, and UnlockCollection() has it read
// as unlocked again, each announcing CollectionChanged for it ("locked
// collection", "unlocked collection"); --forget-sessions (or, from then
// on, the control's ForgetSessions(), which announces CollectionChanged)
// answers every call but OpenSession with NoSession, as a service that
// forgets each session it opens; --forget-sessions-at-secrets answers only GetSecrets
// and GetSecret so, as a service started again while a client reads its
// items; --gone-at-attributes answers an item's Attributes with
// ServiceUnknown ("ServiceUnknown Attributes"), as the bus does for a
// question to a service that left after it gave the secrets.
//
// It writes "ready" once it owns its name. An idle inhibitor's end (its
// descriptor closed, or a screensaver client gone from the bus) is recorded
// as "released ...".
//
// Every role also answers Refuse(s method, b refuse) on the object
// /org/vesk/TestControl (interface org.vesk.TestControl): while a method
// is refused, each call of it is recorded as "refused <method>" and
// answered with org.freedesktop.DBus.Error.AccessDenied. Answer(s method,
// s mode) there sets how a method is answered from then on: "answers"
// (as usual), "refuses" (as Refuse), "wrongType" (a reply whose body is a
// string, recorded as "wrong type <method>"), "raises" (the error a Python
// service's exception gives: org.freedesktop.DBus.Python.ValueError with
// its whole traceback as the message, recorded as "raised <method>"),
// "neverAnswers" (recorded as "unanswered <method>"; the call is kept and
// never answered) or "answersLate" (recorded as "held <method>"; the call
// is kept until the method is told to answer as usual again, and answered
// as usual then, as a service that grants after its caller gave up);
// --late METHOD answers it so from the start.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

namespace {

std::string recordPath;
std::string role;
std::string playerName;
std::string playbackStatus = "Stopped";
GDBusConnection *bus = nullptr;
std::set<std::string> refusedMethods;
// How methods other than the usual are answered: "raises", "wrongType",
// "neverAnswers" or "answersLate".
std::map<std::string, std::string> answerModes;
// Calls never answered, kept so that the caller waits.
std::vector<GDBusMethodInvocation *> unanswered;
// Calls held until their method answers as usual again, with what
// methodCall needs to answer them then.
struct HeldCall {
  std::string sender;
  std::string path;
  std::string interface;
  std::string method;
  GVariant *parameters = nullptr;
  GDBusMethodInvocation *invocation = nullptr;
};
std::vector<HeldCall> held;

const char *controlXml = R"(<node>
  <interface name="org.vesk.TestControl">
    <method name="Refuse"><arg type="s" direction="in"/><arg type="b" direction="in"/></method>
    <method name="Answer"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
    <method name="CloseSessions"/>
    <method name="UnlockItems"/>
    <method name="LockCollection"/>
    <method name="UnlockCollection"/>
    <method name="DropPhantoms"/>
    <method name="ForgetSessions"/>
  </interface>
</node>)";

void record(const std::string &line) {
  std::ofstream out(recordPath, std::ios::app);
  out << line << '\n';
}

const char *mprisXml = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <property name="Identity" type="s" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="PlayPause"/><method name="Play"/><method name="Pause"/>
    <method name="Next"/><method name="Previous"/><method name="Stop"/>
    <property name="PlaybackStatus" type="s" access="read"/>
  </interface>
</node>)";

const char *screenSaverXml = R"(<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="out"/></method>
    <method name="UnInhibit"><arg type="u" direction="in"/></method>
    <method name="Lock"/>
  </interface>
</node>)";

const char *logindXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="h" direction="out"/>
    </method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)";

const char *sessionXml = R"(<node>
  <interface name="org.freedesktop.login1.Session">
    <method name="Lock"/>
    <method name="SetBrightness"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="in"/></method>
  </interface>
</node>)";

const char *prompterXml = R"(<node>
  <interface name="org.gnome.keyring.internal.Prompter">
    <method name="BeginPrompting"><arg type="o" direction="in"/></method>
    <method name="PerformPrompt">
      <arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="s" direction="in"/>
    </method>
    <method name="StopPrompting"><arg type="o" direction="in"/></method>
  </interface>
</node>)";

constexpr const char *sessionPath = "/org/freedesktop/login1/session/test";

const char *secretServiceXml = R"xml(<node>
  <interface name="org.freedesktop.Secret.Service">
    <method name="OpenSession">
      <arg type="s" direction="in"/><arg type="v" direction="in"/>
      <arg type="v" direction="out"/><arg type="o" direction="out"/>
    </method>
    <method name="ReadAlias"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SearchItems">
      <arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/><arg type="ao" direction="out"/>
    </method>
    <method name="GetSecrets">
      <arg type="ao" direction="in"/><arg type="o" direction="in"/><arg type="a{o(oayays)}" direction="out"/>
    </method>
  </interface>
</node>)xml";

const char *secretCollectionXml = R"xml(<node>
  <interface name="org.freedesktop.Secret.Collection">
    <method name="CreateItem">
      <arg type="a{sv}" direction="in"/><arg type="(oayays)" direction="in"/><arg type="b" direction="in"/>
      <arg type="o" direction="out"/><arg type="o" direction="out"/>
    </method>
    <property name="Locked" type="b" access="read"/>
  </interface>
</node>)xml";

const char *secretItemXml = R"xml(<node>
  <interface name="org.freedesktop.Secret.Item">
    <method name="GetSecret"><arg type="o" direction="in"/><arg type="(oayays)" direction="out"/></method>
    <method name="Delete"><arg type="o" direction="out"/></method>
    <property name="Attributes" type="a{ss}" access="read"/>
  </interface>
</node>)xml";

// The items --item put in the collection.
struct SecretItem {
  std::string path;
  std::string service;
  std::string account;
  std::string secret;
  bool locked = false;
  bool deleted = false;
  // Its Delete is answered "no such object", and it stays.
  bool keptOnDelete = false;
};
std::vector<SecretItem> secretItems;
std::vector<std::string> phantomItems;
// How many items stand before the phantoms in a search's answer.
std::size_t phantomsAt = 0;
bool collectionLocked = false;
bool forgetsSessions = false;
bool forgetsSessionsAtSecrets = false;
bool goneAtAttributes = false;

void addSecretItem(const std::string &described) {
  SecretItem item;
  const auto first = described.find('\t');
  const auto second = described.find('\t', first + 1);
  item.service = described.substr(0, first);
  item.account = described.substr(first + 1, second - first - 1);
  item.secret = described.substr(second + 1);
  if (item.secret == "@empty")
    item.secret.clear();
  else if (item.secret == "@large")
    item.secret.assign(std::size_t{1} << 20, 'k');
  else if (item.secret.starts_with("@locked")) {
    item.locked = true;
    item.secret = item.secret.starts_with("@locked:") ? item.secret.substr(8) : item.secret;
  } else if (item.secret.starts_with("@kept:")) {
    item.keptOnDelete = true;
    item.secret = item.secret.substr(6);
  }
  item.path = "/org/freedesktop/secrets/collection/login/" + std::to_string(secretItems.size() + 1);
  secretItems.push_back(std::move(item));
}

SecretItem *secretItemAt(const std::string &path) {
  for (auto &item : secretItems)
    if (item.path == path && !item.deleted)
      return &item;
  return nullptr;
}

GVariant *secretOf(const SecretItem &item) {
  return g_variant_new("(o@ay@ays)", "/org/freedesktop/secrets/session/1",
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
                       g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, item.secret.data(), item.secret.size(), 1),
                       "text/plain");
}

GVariant *attributesOf(const SecretItem &item) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&builder, "{ss}", "xdg:schema", "com.tarnel.vesknimbo.Credential");
  g_variant_builder_add(&builder, "{ss}", "service", item.service.c_str());
  g_variant_builder_add(&builder, "{ss}", "account", item.account.c_str());
  return g_variant_builder_end(&builder);
}

const char *secretPromptXml = R"(<node>
  <interface name="org.freedesktop.Secret.Prompt">
    <method name="Prompt"><arg type="s" direction="in"/></method>
    <method name="Dismiss"/>
  </interface>
</node>)";

const char *secretSessionXml = R"(<node>
  <interface name="org.freedesktop.Secret.Session">
    <method name="Close"/>
  </interface>
</node>)";

constexpr const char *secretSessionPath = "/org/freedesktop/secrets/session/1";
constexpr const char *secretCollectionPath = "/org/freedesktop/secrets/collection/login";
constexpr const char *secretPromptPath = "/org/freedesktop/secrets/prompt/1";

void secretServiceCall(const gchar *path, const std::string &name, GVariant *parameters,
                       GDBusMethodInvocation *invocation) {
  if ((forgetsSessions && name != "OpenSession") ||
      (forgetsSessionsAtSecrets && (name == "GetSecrets" || name == "GetSecret"))) {
    record("NoSession " + name);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.NoSession", "no session");
    return;
  }
  if (name == "OpenSession") {
    const gchar *algorithm = nullptr;
    g_variant_get(parameters, "(&sv)", &algorithm, nullptr);
    if (std::strcmp(algorithm, "plain") != 0) {
      record("OpenSession " + std::string(algorithm) + " refused");
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "only the plain transfer here");
      return;
    }
    record("OpenSession plain");
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@vo)", g_variant_new_variant(g_variant_new_string("")), secretSessionPath));
    return;
  }
  if (name == "ReadAlias") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", secretCollectionPath));
    return;
  }
  if (name == "SearchItems") {
    GVariant *wanted = nullptr;
    g_variant_get(parameters, "(@a{ss})", &wanted);
    // Only a search by the schema alone: one for a controller finds its own.
    const bool all = g_variant_n_children(wanted) == 1;
    std::vector<const gchar *> unlocked, locked;
    for (std::size_t index = 0; index <= secretItems.size(); ++index) {
      if (all && index == phantomsAt)
        for (const auto &phantom : phantomItems)
          unlocked.push_back(phantom.c_str());
      if (index == secretItems.size())
        break;
      const auto &item = secretItems[index];
      if (item.deleted)
        continue;
      GVariant *has = attributesOf(item);
      g_variant_ref_sink(has);
      bool matches = true;
      GVariantIter iter;
      g_variant_iter_init(&iter, wanted);
      const gchar *key = nullptr;
      const gchar *value = nullptr;
      while (g_variant_iter_next(&iter, "{&s&s}", &key, &value)) {
        const gchar *held = nullptr;
        if (!g_variant_lookup(has, key, "&s", &held) || std::strcmp(held, value) != 0)
          matches = false;
      }
      g_variant_unref(has);
      if (matches)
        (item.locked ? locked : unlocked).push_back(item.path.c_str());
    }
    g_variant_unref(wanted);
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(@ao@ao)", g_variant_new_objv(unlocked.data(), static_cast<gssize>(unlocked.size())),
                                  g_variant_new_objv(locked.data(), static_cast<gssize>(locked.size()))));
    return;
  }
  if (name == "GetSecrets") {
    GVariant *paths = nullptr;
    g_variant_get(parameters, "(@aoo)", &paths, nullptr);
    GVariantBuilder secrets;
    g_variant_builder_init(&secrets, G_VARIANT_TYPE("a{o(oayays)}"));
    GVariantIter iter;
    g_variant_iter_init(&iter, paths);
    const gchar *asked = nullptr;
    while (g_variant_iter_next(&iter, "&o", &asked))
      if (const auto *item = secretItemAt(asked); item && !item->locked)
        g_variant_builder_add(&secrets, "{o@(oayays)}", asked, secretOf(*item));
    g_variant_unref(paths);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{o(oayays)})", g_variant_builder_end(&secrets)));
    return;
  }
  if (name == "GetSecret") {
    const auto *item = secretItemAt(path);
    record("GetSecret " + std::string(path).substr(std::string(path).rfind('/') + 1));
    if (!item || item->locked) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Secret.Error.IsLocked", "locked");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@(oayays))", secretOf(*item)));
    return;
  }
  if (name == "Delete") {
    auto *item = secretItemAt(path);
    const std::string number = std::string(path).substr(std::string(path).rfind('/') + 1);
    if (!item || item->locked) {
      record("refused Delete " + number);
      g_dbus_method_invocation_return_dbus_error(invocation, item ? "org.freedesktop.Secret.Error.IsLocked"
                                                                  : "org.freedesktop.Secret.Error.NoSuchObject",
                                                 "not deleted");
      return;
    }
    if (item->keptOnDelete) {
      record("kept Delete " + number);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownObject", "no such object");
      return;
    }
    item->deleted = true;
    record("Delete " + number);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", "/"));
    return;
  }
  if (name == "CreateItem") {
    GVariant *properties = nullptr;
    g_variant_get(parameters, "(@a{sv}@(oayays)b)", &properties, nullptr, nullptr);
    const gchar *label = "";
    g_variant_lookup(properties, "org.freedesktop.Secret.Item.Label", "&s", &label);
    record("CreateItem " + std::string(label));
    g_variant_unref(properties);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(oo)", "/", secretPromptPath));
    return;
  }
  record(name + " " + path);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Screensaver inhibitors by cookie, with the name watch that ends each.
struct ScreenSaverInhibitor {
  std::string sender;
  guint watch = 0;
};
std::map<guint32, ScreenSaverInhibitor> screenSaverInhibitors;
guint32 nextCookie = 1;

void endScreenSaverInhibitor(guint32 cookie, const char *why) {
  auto found = screenSaverInhibitors.find(cookie);
  if (found == screenSaverInhibitors.end())
    return;
  g_bus_unwatch_name(found->second.watch);
  screenSaverInhibitors.erase(found);
  record(std::string("released ") + std::to_string(cookie) + " " + why);
}

void senderVanished(GDBusConnection *, const gchar *, gpointer data) {
  endScreenSaverInhibitor(GPOINTER_TO_UINT(data), "vanished");
}

gboolean inhibitorClosed(gint fd, GIOCondition, gpointer data) {
  record("released " + std::to_string(GPOINTER_TO_INT(data)) + " closed");
  ::close(fd);
  return G_SOURCE_REMOVE;
}

void emitPlaybackStatus() {
  GVariantBuilder changed;
  g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&changed, "{sv}", "PlaybackStatus", g_variant_new_string(playbackStatus.c_str()));
  g_dbus_connection_emit_signal(bus, nullptr, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties",
                                "PropertiesChanged",
                                g_variant_new("(sa{sv}as)", "org.mpris.MediaPlayer2.Player", &changed, nullptr),
                                nullptr);
}

// What dbus-python answers for a method that raised: the traceback, then
// the exception with its message, here longer than a person would read
// and of two lines.
std::string pythonTraceback(const std::string &method) {
  return "Traceback (most recent call last):\n"
         "  File \"/usr/lib/python3/dist-packages/dbus/service.py\", line 715, in _message_cb\n"
         "    retval = candidate_method(self, *args, **keywords)\n"
         "  File \"/home/user/.local/lib/stand-in/service.py\", line 42, in " +
         method +
         "\n"
         "    raise ValueError(why)\n"
         "ValueError: " +
         method + " failed: " + std::string(300, 'x') + "\nsecond line of the error\n";
}

void remoteDesktopCall(const gchar *sender, const gchar *path, const std::string &name, GVariant *parameters,
                       GDBusMethodInvocation *invocation);
void closeRemoteDesktopSessions();

void methodCall(GDBusConnection *, const gchar *sender, const gchar *path, const gchar *interface, const gchar *method,
                GVariant *parameters, GDBusMethodInvocation *invocation, gpointer) {
  const std::string name = method;
  if (std::strcmp(interface, "org.vesk.TestControl") == 0 && name == "Answer") {
    const gchar *answered = nullptr;
    const gchar *mode = nullptr;
    g_variant_get(parameters, "(&s&s)", &answered, &mode);
    refusedMethods.erase(answered);
    answerModes.erase(answered);
    if (std::strcmp(mode, "refuses") == 0)
      refusedMethods.insert(answered);
    else if (std::strcmp(mode, "answers") != 0)
      answerModes[answered] = mode;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::strcmp(mode, "answers") == 0) {
      // What was held is answered now, as usual.
      std::vector<HeldCall> due;
      std::erase_if(held, [&](HeldCall &call) {
        if (call.method != answered)
          return false;
        due.push_back(std::move(call));
        return true;
      });
      for (auto &call : due) {
        methodCall(bus, call.sender.c_str(), call.path.c_str(), call.interface.c_str(), call.method.c_str(),
                   call.parameters, call.invocation, nullptr);
        g_variant_unref(call.parameters);
      }
    }
    return;
  }
  if (std::strcmp(interface, "org.vesk.TestControl") == 0 && name == "CloseSessions") {
    closeRemoteDesktopSessions();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(interface, "org.vesk.TestControl") == 0 && name == "UnlockItems") {
    for (auto &item : secretItems)
      item.locked = false;
    record("unlocked items");
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                  "CollectionChanged", g_variant_new("(o)", "/org/freedesktop/secrets/collection/other"),
                                  nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(interface, "org.vesk.TestControl") == 0 && (name == "LockCollection" || name == "UnlockCollection")) {
    collectionLocked = name == "LockCollection";
    record(collectionLocked ? "locked collection" : "unlocked collection");
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                  "CollectionChanged", g_variant_new("(o)", secretCollectionPath), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(interface, "org.vesk.TestControl") == 0 && name == "ForgetSessions") {
    forgetsSessions = true;
    record("forgetting sessions");
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                  "CollectionChanged", g_variant_new("(o)", secretCollectionPath), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(interface, "org.vesk.TestControl") == 0 && name == "DropPhantoms") {
    phantomItems.clear();
    record("dropped phantoms");
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (std::strcmp(interface, "org.vesk.TestControl") == 0) {
    const gchar *refused = nullptr;
    gboolean refuse = FALSE;
    g_variant_get(parameters, "(&sb)", &refused, &refuse);
    if (refuse)
      refusedMethods.insert(refused);
    else
      refusedMethods.erase(refused);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (refusedMethods.count(name) != 0) {
    record("refused " + name);
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               (name + " refused by the test").c_str());
    return;
  }
  if (auto mode = answerModes.find(name); mode != answerModes.end()) {
    if (mode->second == "raises") {
      record("raised " + name);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Python.ValueError",
                                                 pythonTraceback(name).c_str());
      return;
    }
    if (mode->second == "wrongType") {
      // Sent by hand: GDBus would not let an invocation answer with a
      // body other than its signature.
      record("wrong type " + name);
      GDBusMessage *reply = g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(invocation));
      g_dbus_message_set_body(reply, g_variant_new("(s)", "not what was asked"));
      g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
      g_object_unref(reply);
      g_object_unref(invocation);
      return;
    }
    if (mode->second == "answersLate") {
      record("held " + name);
      held.push_back({sender, path ? path : "", interface, name, g_variant_ref(parameters), invocation});
      return;
    }
    record("unanswered " + name);
    unanswered.push_back(invocation);
    return;
  }
  if (role == "remote-desktop") {
    remoteDesktopCall(sender, path, name, parameters, invocation);
    return;
  }
  if (role == "secrets") {
    secretServiceCall(path, name, parameters, invocation);
    return;
  }
  if (role == "mpris") {
    record(playerName + " " + name);
    if (name == "PlayPause")
      playbackStatus = playbackStatus == "Playing" ? "Paused" : "Playing";
    else if (name == "Play")
      playbackStatus = "Playing";
    else if (name == "Pause")
      playbackStatus = "Paused";
    else if (name == "Stop")
      playbackStatus = "Stopped";
    if (name == "PlayPause" || name == "Play" || name == "Pause" || name == "Stop")
      emitPlaybackStatus();
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (role == "prompter") {
    // Taken, and then never answered: the prompt's callback is never told
    // that it is ready.
    record(name);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (role == "screensaver") {
    if (name == "Inhibit") {
      const gchar *application = nullptr;
      const gchar *reason = nullptr;
      g_variant_get(parameters, "(&s&s)", &application, &reason);
      const guint32 cookie = nextCookie++;
      ScreenSaverInhibitor inhibitor{sender, 0};
      inhibitor.watch = g_bus_watch_name_on_connection(bus, sender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                       senderVanished, GUINT_TO_POINTER(cookie), nullptr);
      screenSaverInhibitors[cookie] = inhibitor;
      record("Inhibit " + std::string(application) + "|" + reason + " -> " + std::to_string(cookie));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", cookie));
      return;
    }
    if (name == "UnInhibit") {
      guint32 cookie = 0;
      g_variant_get(parameters, "(u)", &cookie);
      record("UnInhibit " + std::to_string(cookie));
      endScreenSaverInhibitor(cookie, "uninhibited");
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    record(name);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  // logind.
  if (std::strcmp(interface, "org.freedesktop.login1.Manager") == 0) {
    if (name == "Inhibit") {
      const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
      g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
      int ends[2];
      if (::pipe(ends) != 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no pipe");
        return;
      }
      static int nextInhibitor = 1;
      const int inhibitor = nextInhibitor++;
      record("Inhibit " + std::string(what) + "|" + who + "|" + why + "|" + mode + " -> " +
             std::to_string(inhibitor));
      // The caller holds the write end; the read end hangs up when the
      // caller's copy (and every copy it made) is closed.
      g_unix_fd_add(ends[0], G_IO_HUP, inhibitorClosed, GINT_TO_POINTER(inhibitor));
      GUnixFDList *fds = g_unix_fd_list_new();
      const gint index = g_unix_fd_list_append(fds, ends[1], nullptr);
      ::close(ends[1]);
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), fds);
      g_object_unref(fds);
      return;
    }
    if (name == "GetSession") {
      const gchar *id = nullptr;
      g_variant_get(parameters, "(&s)", &id);
      record("GetSession " + std::string(id));
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath));
      return;
    }
    guint32 pid = 0;
    g_variant_get(parameters, "(u)", &pid);
    record("GetSessionByPID " + std::to_string(pid));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath));
    return;
  }
  if (name == "SetBrightness") {
    const gchar *subsystem = nullptr, *device = nullptr;
    guint32 value = 0;
    g_variant_get(parameters, "(&s&su)", &subsystem, &device, &value);
    record("SetBrightness " + std::string(subsystem) + "|" + device + "|" + std::to_string(value));
  } else {
    record("Session" + name);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const char *remoteDesktopXml = R"(<node>
  <interface name="org.gnome.Mutter.RemoteDesktop">
    <method name="CreateSession"><arg type="o" direction="out"/></method>
    <property name="Version" type="i" access="read"/>
  </interface>
</node>)";

const char *remoteDesktopSessionXml = R"(<node>
  <interface name="org.gnome.Mutter.RemoteDesktop.Session">
    <method name="Start"/>
    <method name="Stop"/>
    <method name="NotifyKeyboardKeysym"><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="u" direction="in"/><arg type="b" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="i" direction="in"/><arg type="b" direction="in"/></method>
    <method name="NotifyPointerAxis"><arg type="d" direction="in"/><arg type="d" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyPointerMotionRelative"><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="EnableClipboard"><arg type="a{sv}" direction="in"/></method>
    <signal name="Closed"/>
    <signal name="SelectionOwnerChanged"><arg type="a{sv}"/></signal>
  </interface>
</node>)";

constexpr const char *remoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";

// The remote desktop's sessions by number: the connection that made each,
// its registered object and the watch that ends it with that connection.
struct RemoteDesktopSession {
  std::string owner;
  std::string path;
  std::vector<guint> objects;
  guint watch = 0;
  // The buttons pressed in this session and not yet released.
  std::set<gint32> buttonsDown;
};
std::map<int, RemoteDesktopSession> remoteDesktopSessions;
int nextRemoteDesktopSession = 1;

void exportObject(const char *xml, const char *path);
std::vector<guint> exportObjectIds(const char *xml, const char *path);

// The session leaves: its object goes (a later call is answered
// UnknownMethod) and, unless it ended with its owner, Closed is emitted.
void endRemoteDesktopSession(int number, const char *why, bool emitClosed) {
  auto found = remoteDesktopSessions.find(number);
  if (found == remoteDesktopSessions.end())
    return;
  auto session = std::move(found->second);
  remoteDesktopSessions.erase(found);
  g_bus_unwatch_name(session.watch);
  if (emitClosed)
    g_dbus_connection_emit_signal(bus, session.owner.c_str(), session.path.c_str(),
                                  "org.gnome.Mutter.RemoteDesktop.Session", "Closed", nullptr, nullptr);
  for (auto object : session.objects)
    g_dbus_connection_unregister_object(bus, object);
  record(std::string(why) + " " + std::to_string(number));
}

void remoteDesktopOwnerVanished(GDBusConnection *, const gchar *, gpointer data) {
  endRemoteDesktopSession(GPOINTER_TO_INT(data), "ended", false);
}

void closeRemoteDesktopSessions() {
  std::vector<int> numbers;
  for (const auto &entry : remoteDesktopSessions)
    numbers.push_back(entry.first);
  for (int number : numbers)
    endRemoteDesktopSession(number, "closed", true);
}

// A number as the record writes it: whole numbers without a fraction.
std::string recordedNumber(double value) {
  // A test compares values by their text, and an optimised build may hand
  // over -0 where another hands 0: adding 0 makes both one text.
  char text[64];
  std::snprintf(text, sizeof text, "%g", value + 0.0);
  return text;
}

void remoteDesktopCall(const gchar *sender, const gchar *path, const std::string &name, GVariant *parameters,
                       GDBusMethodInvocation *invocation) {
  if (name == "CreateSession") {
    const int number = nextRemoteDesktopSession++;
    RemoteDesktopSession session;
    session.owner = sender;
    session.path = std::string(remoteDesktopPath) + "/Session/u" + std::to_string(number);
    session.objects = exportObjectIds(remoteDesktopSessionXml, session.path.c_str());
    session.watch = g_bus_watch_name_on_connection(bus, sender, G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                   remoteDesktopOwnerVanished, GINT_TO_POINTER(number), nullptr);
    record("CreateSession " + std::to_string(number));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", session.path.c_str()));
    remoteDesktopSessions[number] = std::move(session);
    return;
  }
  auto found = std::find_if(remoteDesktopSessions.begin(), remoteDesktopSessions.end(),
                            [&](const auto &entry) { return path && entry.second.path == path; });
  if (found == remoteDesktopSessions.end()) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                               "No such interface on the object");
    return;
  }
  const int number = found->first;
  if (found->second.owner != sender) {
    record("refused " + name + " " + std::to_string(number) + " from another connection");
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                               "Permission denied");
    return;
  }
  std::string line = name + " " + std::to_string(number);
  if (name == "NotifyKeyboardKeysym" || name == "NotifyKeyboardKeycode") {
    guint32 key = 0;
    gboolean pressed = FALSE;
    g_variant_get(parameters, "(ub)", &key, &pressed);
    line += " " + std::to_string(key) + (pressed ? " true" : " false");
  } else if (name == "NotifyPointerButton") {
    gint32 button = 0;
    gboolean pressed = FALSE;
    g_variant_get(parameters, "(ib)", &button, &pressed);
    line += " " + std::to_string(button) + (pressed ? " true" : " false");
    // As the compositor does, the release of a button this session did not
    // press is refused.
    auto &down = found->second.buttonsDown;
    if (pressed) {
      down.insert(button);
    } else if (down.erase(button) == 0) {
      record("refused " + line);
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                 "Invalid button event");
      return;
    }
  } else if (name == "NotifyPointerAxis") {
    double dx = 0, dy = 0;
    guint32 flags = 0;
    g_variant_get(parameters, "(ddu)", &dx, &dy, &flags);
    line += " " + recordedNumber(dx) + " " + recordedNumber(dy) + " " + std::to_string(flags);
  } else if (name == "NotifyPointerAxisDiscrete") {
    guint32 axis = 0;
    gint32 steps = 0;
    g_variant_get(parameters, "(ui)", &axis, &steps);
    line += " " + std::to_string(axis) + " " + std::to_string(steps);
  } else if (name == "NotifyPointerMotionRelative") {
    double dx = 0, dy = 0;
    g_variant_get(parameters, "(dd)", &dx, &dy);
    line += " " + recordedNumber(dx) + " " + recordedNumber(dy);
  }
  record(line);
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Stop")
    endRemoteDesktopSession(number, "stopped", true);
}

GVariant *getProperty(GDBusConnection *, const gchar *, const gchar *path, const gchar *, const gchar *property,
                      GError **error, gpointer) {
  if (std::strcmp(property, "Version") == 0)
    return g_variant_new_int32(1);
  if (std::strcmp(property, "Locked") == 0)
    return g_variant_new_boolean(collectionLocked ? TRUE : FALSE);
  if (std::strcmp(property, "Attributes") == 0) {
    if (goneAtAttributes) {
      record("ServiceUnknown Attributes");
      g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, "the service left");
      return nullptr;
    }
    if (const auto *item = secretItemAt(path))
      return attributesOf(*item);
    return g_variant_new_array(G_VARIANT_TYPE("{ss}"), nullptr, 0);
  }
  if (std::strcmp(property, "PlaybackStatus") == 0)
    return g_variant_new_string(playbackStatus.c_str());
  return g_variant_new_string(playerName.c_str());
}

const GDBusInterfaceVTable vtable = {methodCall, getProperty, nullptr, {}};

std::vector<guint> exportObjectIds(const char *xml, const char *path) {
  std::vector<guint> ids;
  GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(xml, nullptr);
  for (GDBusInterfaceInfo **interface = node->interfaces; *interface; ++interface)
    ids.push_back(g_dbus_connection_register_object(bus, path, *interface, &vtable, nullptr, nullptr, nullptr));
  g_dbus_node_info_unref(node);
  return ids;
}

void exportObject(const char *xml, const char *path) { (void)exportObjectIds(xml, path); }

// The churner's rounds: each asks for every name, or releases every one, at
// once, and the next starts when the last answer of this one is in (and
// its pause is over, where a pace is set).
struct Churn {
  int names = 0;
  int rounds = 0;
  std::string prefix = "org.mpris.MediaPlayer2.churn";
  double changesPerSecond = 0;
  int round = 0;
  bool releasing = false;
  int waiting = 0;
};
Churn churn;

void startChurnStep();

void churnAnswered(GObject *, GAsyncResult *result, gpointer) {
  GVariant *reply = g_dbus_connection_call_finish(bus, result, nullptr);
  if (reply)
    g_variant_unref(reply);
  if (--churn.waiting > 0)
    return;
  if (churn.releasing)
    ++churn.round;
  churn.releasing = !churn.releasing;
  if (churn.changesPerSecond <= 0)
    return startChurnStep();
  const auto pause = static_cast<guint>(1000.0 * churn.names / churn.changesPerSecond);
  g_timeout_add(pause, [](gpointer) -> gboolean {
    startChurnStep();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void startChurnStep() {
  if (churn.round == churn.rounds) {
    timespec used{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", static_cast<double>(used.tv_sec) + used.tv_nsec / 1e9);
    record(std::string("churned ") + seconds);
    return;
  }
  churn.waiting = churn.names;
  for (int index = 0; index < churn.names; ++index) {
    const std::string name = churn.prefix + std::to_string(index);
    GVariant *parameters = churn.releasing ? g_variant_new("(s)", name.c_str())
                                           : g_variant_new("(su)", name.c_str(), 4u /* do not queue */);
    g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           churn.releasing ? "ReleaseName" : "RequestName", parameters, G_VARIANT_TYPE("(u)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, churnAnswered, nullptr);
  }
}

void busClosed(GDBusConnection *, gboolean, GError *, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
}

} // namespace

int main(int argc, char **argv) {
  std::string address;
  for (int index = 1; index < argc; index += 2) {
    const std::string flag = argv[index];
    // Flags without a value.
    if (flag == "--locked-collection" || flag == "--forget-sessions" || flag == "--forget-sessions-at-secrets" ||
        flag == "--gone-at-attributes") {
      (flag == "--locked-collection"            ? collectionLocked
       : flag == "--forget-sessions"            ? forgetsSessions
       : flag == "--forget-sessions-at-secrets" ? forgetsSessionsAtSecrets
                                                : goneAtAttributes) = true;
      --index;
      continue;
    }
    if (index + 1 >= argc)
      break;
    const std::string value = argv[index + 1];
    if (flag == "--address")
      address = value;
    else if (flag == "--record")
      recordPath = value;
    else if (flag == "--role")
      role = value;
    else if (flag == "--name")
      playerName = value;
    else if (flag == "--status")
      playbackStatus = value;
    else if (flag == "--names")
      churn.names = std::atoi(value.c_str());
    else if (flag == "--rounds")
      churn.rounds = std::atoi(value.c_str());
    else if (flag == "--prefix")
      churn.prefix = value;
    else if (flag == "--pace")
      churn.changesPerSecond = std::atof(value.c_str());
    else if (flag == "--refuse")
      refusedMethods.insert(value);
    else if (flag == "--late")
      answerModes[value] = "answersLate";
    else if (flag == "--item" && value.starts_with("@phantoms=")) {
      phantomsAt = secretItems.size();
      for (int phantom = 0; phantom < std::atoi(value.c_str() + 10); ++phantom)
        phantomItems.push_back("/org/freedesktop/secrets/collection/login/phantom" + std::to_string(phantom));
    }
    else if (flag == "--item")
      addSecretItem(value);
  }
  GError *error = nullptr;
  bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "cannot connect to %s: %s\n", address.c_str(), error->message);
    return 1;
  }
  if (role == "churn") {
    if (churn.names <= 0 || churn.rounds <= 0) {
      std::fprintf(stderr, "the churner needs --names and --rounds\n");
      return 2;
    }
    record("ready");
    startChurnStep();
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(bus, "closed", reinterpret_cast<GCallback>(busClosed), loop);
    g_main_loop_run(loop);
    return 0;
  }
  std::string busName;
  if (role == "mpris") {
    exportObject(mprisXml, "/org/mpris/MediaPlayer2");
    busName = "org.mpris.MediaPlayer2." + playerName;
  } else if (role == "screensaver") {
    exportObject(screenSaverXml, "/org/freedesktop/ScreenSaver");
    exportObject(screenSaverXml, "/ScreenSaver");
    busName = "org.freedesktop.ScreenSaver";
  } else if (role == "logind") {
    exportObject(logindXml, "/org/freedesktop/login1");
    exportObject(sessionXml, sessionPath);
    busName = "org.freedesktop.login1";
  } else if (role == "prompter") {
    exportObject(prompterXml, "/org/gnome/keyring/Prompter");
    busName = "org.gnome.keyring.SystemPrompter";
  } else if (role == "remote-desktop") {
    exportObject(remoteDesktopXml, remoteDesktopPath);
    busName = "org.gnome.Mutter.RemoteDesktop";
  } else if (role == "secrets") {
    exportObject(secretServiceXml, "/org/freedesktop/secrets");
    exportObject(secretCollectionXml, secretCollectionPath);
    exportObject(secretPromptXml, secretPromptPath);
    exportObject(secretSessionXml, secretSessionPath);
    for (const auto &item : secretItems)
      exportObject(secretItemXml, item.path.c_str());
    busName = "org.freedesktop.secrets";
  } else {
    std::fprintf(stderr, "unknown role %s\n", role.c_str());
    return 2;
  }
  exportObject(controlXml, "/org/vesk/TestControl");
  GVariant *owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", busName.c_str(), 4u /* do not queue */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (!owned) {
    std::fprintf(stderr, "cannot own %s: %s\n", busName.c_str(), error->message);
    return 1;
  }
  g_variant_unref(owned);
  record("ready");
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  // Ends with its bus, as a session's services do: a test that kills the
  // bus leaves nothing of this behind.
  g_signal_connect(bus, "closed", reinterpret_cast<GCallback>(busClosed), loop);
  g_main_loop_run(loop);
  return 0;
}
