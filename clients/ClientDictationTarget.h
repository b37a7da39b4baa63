#pragma once

// What a client that accepts dictated text offers the dictation service,
// beside its adapter contract. A client without it is no dictation target.

#include <optional>
#include <string>

#include "clients/HostClientAdapter.h"
#include "core/Uuid.h"
#include "domain/ClientValue.h"

namespace vesk::clients {

class ClientDictationTarget {
public:
  virtual ~ClientDictationTarget() = default;

  // Fixes where the text will go (the task or session selected now).
  virtual void captureDictationTarget(const core::Uuid &requestID,
                                      AdapterCompletion<domain::ClientValue> completion) = 0;
  virtual void prepareTranscript(const std::string &transcript, const domain::ClientValue &target,
                                 const core::Uuid &requestID, AdapterCompletion<domain::ClientValue> completion) = 0;
  virtual void deliverTranscript(const std::string &transcript, const domain::ClientValue &target,
                                 const std::optional<domain::ClientValue> &preparation, const core::Uuid &requestID,
                                 AdapterCompletion<void> completion) = 0;
  // Whether the text goes in as soon as it is transcribed, rather than
  // waiting to be sent; the controller's dictation then ends with the
  // transcription.
  virtual bool receivesTranscriptAtOnce() const { return false; }
};

} // namespace vesk::clients
