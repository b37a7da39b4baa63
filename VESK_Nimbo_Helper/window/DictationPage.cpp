/*
 * Turns the host's published dictation state into the rows of the Dictation form, and turns what
 * is chosen there into dictation actions. dictationPage reads the snapshot and fills the sections;
 * the formatting helpers depend only on their arguments. The callbacks made by sender and chooser
 * carry copies of the poster and post work that enqueues the action on the dictation service.
 * Nothing here changes the form after a choice, so a new value shows only when a later snapshot
 * carries it and the page is built again.
 */
#include "VESK_Nimbo_Helper/window/DictationPage.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <QLocale>

#include "VESK_Nimbo_Helper/window/PermissionsPage.h"
#include "core/Uuid.h"

namespace vesk::host::window {

namespace {

using domain::TranscriptionProviderID;

QLocale qtLocale(const std::string &locale) { return QLocale(QString::fromStdString(locale)); }

// Fixed to `digits` fraction digits, then without trailing zeros.
std::string decimal(double value, int digits, const QLocale &locale) {
  QString text = locale.toString(value, 'f', digits);
  // Whole numbers must keep their zeros, or "500" would shrink to "5". With two digits "1.50"
  // becomes "1.5", and "2.00" loses its zeros and then the point as well.
  if (digits > 0) {
    const QString point = locale.decimalPoint();
    if (text.contains(point)) {
      while (text.endsWith(locale.zeroDigit()))
        text.chop(1);
      if (text.endsWith(point))
        text.chop(point.size());
    }
  }
  return text.toStdString();
}

// Posts the action; the page neither waits for nor shows its result.
core::Work sender(const HostWindowEnvironment &environment, domain::DictationAction action) {
  // The poster and the action are captured by value, so the callback can outlive the environment
  // and can run more than once, each run posting its own copy. With no poster it does nothing.
  return [post = environment.post, action = std::move(action)] {
    if (post)
      post([action](HostServices &services) { enqueueDictationAction(services, action); }, {});
  };
}

// Builds a picker's callback. `make` turns the chosen option's id into an optional action; an
// empty result drops the choice without posting.
template <class Make>
std::function<void(const std::string &)> chooser(const HostWindowEnvironment &environment, Make make) {
  return [post = environment.post, make](const std::string &id) {
    auto action = make(id);
    if (!action || !post)
      return;
    post([action = *action](HostServices &services) { enqueueDictationAction(services, action); }, {});
  };
}

FormRow modelRow(const HostWindowEnvironment &environment, const domain::TranscriptionStateSnapshot &state) {
  // Stays null when the catalogue does not list the selected model, which then counts as not
  // installed whatever state.model itself says.
  const domain::TranscriptionModelDescriptor *selected = nullptr;
  for (const auto &entry : state.modelCatalog)
    if (entry.id == state.model.id) {
      selected = &entry;
      break;
    }
  const auto &download = state.modelDownload;
  // The order of the checks matters: a running download of the selected model hides its installed
  // state. A download of another model, or a failed one, falls through to the rows below.
  if (download && download->modelID == state.model.id && !download->failure) {
    FormRow row;
    row.kind = FormRow::Kind::progress;
    row.id = "model";
    row.title = "Downloading";
    row.progress = download->fractionCompleted;
    row.value = percentText(download->fractionCompleted, environment.locale);
    return row;
  }
  if (selected && selected->isInstalled) {
    auto row = permissionRow("model", "Installed", "Yes", Tint::secondary, "Remove",
                             sender(environment, domain::DictationActionRemoveModel{state.model.id}));
    row.destructive = true;
    return row;
  }
  // A failure text takes the place of "No", whichever model the download was for; the button
  // always asks for the selected model.
  std::string text = download && download->failure ? *download->failure : std::string("No");
  return permissionRow("model", "Installed", std::move(text), Tint::orange, "Download",
                       sender(environment, domain::DictationActionDownloadModel{state.model.id}));
}

} // namespace

std::string dictationPhaseText(domain::TranscriptionPhase phase) {
  using Phase = domain::TranscriptionPhase;
  switch (phase) {
  case Phase::unavailable:
    return "Unavailable";
  case Phase::modelMissing:
    return "Model not installed";
  case Phase::idle:
    return "Idle";
  case Phase::recording:
    return "Recording";
  case Phase::processing:
    return "Transcribing";
  case Phase::ready:
    return "Ready";
  case Phase::failed:
    return "Failed";
  }
  // Reached only by a value outside the enumerators. With no default in the switch, compilers can
  // warn when a new phase has no case.
  return "Unavailable";
}

std::string fileSizeText(std::uint64_t bytes, const std::string &locale) {
  const QLocale format = qtLocale(locale);
  if (bytes == 0)
    return "Zero KB";
  if (bytes == 1)
    return "1 byte";
  if (bytes < 1000)
    return format.toString(static_cast<qulonglong>(bytes)).toStdString() + " bytes";
  static constexpr std::array<const char *, 6> units{"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The unit is picked by the size as it will be shown: 999,999 bytes are
  // "1 MB", not "1,000 KB".
  auto digits = [](std::size_t index) { return index == 0 ? 0 : index == 1 ? 1 : 2; };
  // For 999,999 bytes the value is 999.999 KB, which rounds to 1000 at no digits, so it moves on
  // to 0.999999 MB; that rounds to 1.0 at one digit and stays. The bound on `unit` keeps the
  // largest sizes in EB.
  while (unit + 1 < units.size()) {
    const double scale = std::pow(10.0, digits(unit));
    if (std::round(value * scale) / scale < 1000.0)
      break;
    value /= 1000.0;
    ++unit;
  }
  return decimal(value, digits(unit), format) + " " + units[unit];
}

std::string percentText(double fraction, const std::string &locale) {
  const QLocale format = qtLocale(locale);
  // Clamped first, so a fraction outside the range still reads as 0% or 100%; then rounded to
  // nearest, 0.456 giving 46.
  const auto whole = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * 100.0));
  return format.toString(whole).toStdString() + format.percent().toStdString();
}

std::string dictationReasonText(const HostWindowSnapshot &snapshot) {
  // A copy, since the microphone clause is appended and the snapshot must stay as published.
  std::vector<std::string> clauses = snapshot.dictationReasons;
  // Nothing refuses the microphone here: without a source there is none.
  if (snapshot.microphonePermission == MicrophonePermission::denied ||
      snapshot.microphonePermission == MicrophonePermission::restricted)
    clauses.emplace_back(noMicrophoneText);
  std::string text;
  for (std::string clause : clauses) {
    // Skipping empty clauses leaves no stray "; " in the line and keeps front() valid, which needs
    // at least one character.
    if (clause.empty())
      continue;
    // One sentence: the first clause begins it, the others follow it.
    char &first = clause.front();
    if (text.empty() && first >= 'a' && first <= 'z')
      first = static_cast<char>(first - 'a' + 'A');
    else if (!text.empty() && first >= 'A' && first <= 'Z')
      first = static_cast<char>(first - 'A' + 'a');
    text += text.empty() ? clause : "; " + clause;
  }
  return text;
}

void enqueueDictationAction(HostServices &services, const domain::DictationAction &action) {
  services.server.dictationService().enqueue(action, core::Uuid::random());
}

FormModel dictationPage(const HostWindowEnvironment &environment) {
  // The snapshot must be set: it is read without a check. This reference is used only while the
  // page is built; the callbacks below capture no part of it by reference.
  const auto &state = environment.snapshot->dictation;
  FormModel form;
  form.title = "Dictation";

  FormSection status{"status", "", {}, state.detail};
  status.rows.push_back(valueRow("status", "Status", dictationPhaseText(state.phase)));
  // The status line is the service's, which controllers read too; why,
  // in the host's words, goes beside it in a row of its own.
  if (std::string reason = dictationReasonText(*environment.snapshot); !reason.empty())
    status.rows.push_back(textRow("reason", std::move(reason), Tint::orange));
  form.sections.push_back(std::move(status));

  FormSection engine{"engine", "Engine", {}, std::nullopt};
  FormRow engines;
  engines.kind = FormRow::Kind::picker;
  engines.id = "engine";
  engines.title = "Engine";
  for (const auto &provider : state.providers)
    engines.options.push_back({std::string(core::enumName(provider.id)), provider.displayName, provider.isAvailable});
  engines.selection = std::string(core::enumName(state.provider));
  engines.choose = chooser(environment, [](const std::string &id) -> std::optional<domain::DictationAction> {
    // The option ids are the enum names written above, so this reads back the same provider; an
    // unknown name sends nothing.
    auto provider = core::enumFromName<TranscriptionProviderID>(id);
    if (!provider)
      return std::nullopt;
    return domain::DictationActionSelectEngine{*provider};
  });
  engine.rows.push_back(std::move(engines));
  if (state.provider == TranscriptionProviderID::localWhisper) {
    FormRow models;
    models.kind = FormRow::Kind::picker;
    models.id = "modelChoice";
    models.title = "Model";
    for (const auto &entry : state.modelCatalog)
      models.options.push_back({entry.id, entry.displayName, true});
    models.selection = state.model.id;
    models.choose = chooser(environment, [](const std::string &id) -> std::optional<domain::DictationAction> {
      return domain::DictationActionSelectModel{id};
    });
    engine.rows.push_back(std::move(models));
    // The size comes from the selected model, not from its catalogue entry, so it shows even for a
    // model the catalogue does not list.
    engine.rows.push_back(
        valueRow("downloadSize", "Download Size", fileSizeText(state.model.sizeBytes, environment.locale)));
    engine.rows.push_back(modelRow(environment, state));
  }
  // With no entry for the current provider the footer stays unset.
  for (const auto &provider : state.providers)
    if (provider.id == state.provider) {
      engine.footer = provider.detail;
      break;
    }
  form.sections.push_back(std::move(engine));

  FormSection input{"input", "Input", {}, std::nullopt};
  if (!state.inputDevices.empty()) {
    FormRow devices;
    devices.kind = FormRow::Kind::picker;
    devices.id = "microphone";
    devices.title = "Microphone";
    for (const auto &device : state.inputDevices)
      devices.options.push_back({device.id, device.displayName, true});
    devices.selection = state.selectedInputDeviceID;
    devices.choose = chooser(environment, [](const std::string &id) -> std::optional<domain::DictationAction> {
      return domain::DictationActionSelectInput{id};
    });
    input.rows.push_back(std::move(devices));
  } else {
    input.rows.push_back(valueRow("microphone", "Microphone", state.activeInputDeviceName.value_or("System default")));
  }
  // The row comes ready made and gets this page's own id, distinct from the "microphone" row above
  // it.
  auto permission = microphonePermissionRow(environment, "Sound Server");
  permission.id = "permission";
  input.rows.push_back(std::move(permission));
  form.sections.push_back(std::move(input));

  FormSection pasting{"pasting", "Pasting", {}, std::nullopt};
  FormRow keys;
  keys.kind = FormRow::Kind::text;
  keys.id = "pasting";
  keys.value = std::string(dictationPastingText);
  pasting.rows.push_back(std::move(keys));
  form.sections.push_back(std::move(pasting));

  // An empty transcript counts as none, so no bare section appears.
  if (state.pendingText && !state.pendingText->empty()) {
    FormSection transcript{"transcript", "Transcript", {}, std::nullopt};
    FormRow text;
    text.kind = FormRow::Kind::text;
    text.id = "transcript";
    text.selectable = true;
    text.value = *state.pendingText;
    transcript.rows.push_back(std::move(text));
    form.sections.push_back(std::move(transcript));
  }
  return form;
}

} // namespace vesk::host::window
