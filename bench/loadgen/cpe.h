#pragma once
// One simulated CPE: its identity, its parameter tree, the events it owes the ACS, and its
// answers to the ACS's requests, written as a device writes them.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "param_tree.h"

namespace tallow::loadgen {

struct CpeEvent {
  std::string Code;
  std::string CommandKey;
};

// The device model a CPE is made from: a tree and the DeviceId it reports.
struct CpeModel {
  const TreeTemplate* Tree = nullptr;
  std::string Manufacturer;
  std::string OUI;
  std::string ProductClass;
  // Parameters an Inform carries, those the tree lacks left out.
  std::vector<std::string> InformParams;
};

// Inform parameters for the model's data model.
std::vector<std::string> DefaultInformParams(const TreeTemplate& tree);

// Serial numbers are derived from the index so that every run meets the same fleet.
std::string SerialFor(std::string_view prefix, std::uint32_t index);

struct CpeReply {
  std::string Body;    // the envelope to post
  std::string Method;  // the request answered ("GetParameterValues", ...)
  bool Fault = false;  // answered with a CWMP fault
};

class Cpe {
 public:
  // provisioned: the device already informs at informInterval; otherwise it comes with its
  // factory interval (a day) until the ACS sets one.
  Cpe(const CpeModel* model, std::uint32_t index, std::string_view serialPrefix, bool provisioned,
      std::int64_t informInterval);

  const std::string& Serial() const { return tree_.Identity().SerialNumber; }
  DeviceTree& Tree() { return tree_; }

  // The Inform of the next session: owed events (boot, transfer complete, bootstrap after a
  // reset) first, then the session's own events unless already there. A device that owes a
  // boot reports that instead of "2 PERIODIC".
  std::string BuildInform(const std::vector<std::string_view>& sessionEvents, std::uint64_t id) const;
  // The ACS acknowledged the Inform: owed events are delivered.
  void InformAccepted() { owedEvents_.clear(); }

  bool HasTransferComplete() const { return !owedTransfers_.empty(); }
  std::string BuildTransferComplete(std::uint64_t id) const;
  void TransferCompleteAccepted() { owedTransfers_.erase(owedTransfers_.begin()); }

  // Answers one ACS request (the whole posted body). Requests that cannot be read or are not
  // supported get a CWMP fault, as a device answers them.
  CpeReply Answer(std::string_view body);

 private:
  void owe(std::string code, std::string key = "");
  void factoryDefaults();

  const CpeModel* model_;
  DeviceTree tree_;
  bool provisioned_;
  std::int64_t informInterval_;
  std::vector<CpeEvent> owedEvents_;
  std::vector<std::string> owedTransfers_;
};

// Envelope writing, shared with the tests.
std::string XmlEscape(std::string_view s);
std::string CpeEnvelope(std::string_view id, std::string_view body);
std::string FaultBody(const CpeFault& f, bool spv);

// All elements of a local name (any prefix) in document order, text content decoded; the
// element's attribute "type" (any prefix) goes to types when given.
std::vector<std::string> ElementTexts(std::string_view xml, std::string_view localName,
                                      std::vector<std::string>* types = nullptr);

}  // namespace tallow::loadgen
