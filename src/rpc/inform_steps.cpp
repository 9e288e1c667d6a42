/*
 * Adapts an Inform's data into the inputs of the queueing steps. Auto-provisioning gets the
 * device's current periodic-inform interval, a settings reader and a probe for stored parameters,
 * the last two as callbacks into the database. Data collection first checks whether it is due
 * against the stored timing, then queues its requests. The bootstrap step does nothing.
 */
#include "rpc/inform_steps.h"

#include "db/device_repo.h"
#include "db/settings_repo.h"
#include "log/log.h"
#include "rpc/auto_provision.h"
#include "rpc/data_collection.h"
#include "rpc/inform.h"

namespace tallow::rpc {

void queueAutoProvisioning(const InformStepInput& in) {
  InformProvisioningInput p;
  p.dataModel = in.dataModel;
  p.serialNumber = in.inform.DeviceId.SerialNumber;
  p.currentInterval = findParam(in.inform.ParameterList, {"Device.ManagementServer.PeriodicInformInterval",
                                                          "InternetGatewayDevice.ManagementServer.PeriodicInformInterval"});
  p.previousInformMs = in.timing.previousInformMs;

  // Each lookup calls db::GetSetting afresh, copying the key into a std::string.
  SettingsSource settings = [](std::string_view key) { return db::GetSetting(std::string(key)); };
  const std::string deviceId = in.deviceId;
  // The probe captures the local copy by reference, so it is only usable while Provision runs. A
  // read error is passed on as a failure, not treated as "none stored"; an absent or empty set
  // gives false.
  StoredParametersProbe hasStored = [&deviceId]() -> Result<bool> {
    auto stored = db::GetDeviceParameters(deviceId);
    if (!stored) return fail(stored.error());
    return stored->has_value() && !(*stored)->empty();
  };
  AutoProvisioner::instance().Provision(in.sess, p, settings, hasStored, in.cfg);
}

void queueDataCollection(const InformStepInput& in) {
  std::vector<std::string> codes;
  codes.reserve(in.inform.Event.size());
  for (const auto& e : in.inform.Event) codes.push_back(e.EventCode);
  // Codes are copied into strings to fit the span parameter; NowMillis reads the system clock.
  if (!DataCollectionDue(codes, in.timing.lastCollectionMs, in.timing.previousInformMs,
                         in.cfg.DataCollectionIntervalSec, NowMillis())) {
    return;
  }
  DataCollectionInput d;
  d.dataModel = in.dataModel;
  d.productClass = in.inform.DeviceId.ProductClass;
  d.manufacturer = in.inform.DeviceId.Manufacturer;
  d.wanAddress = in.wanAddress;
  QueueDataCollection(in.sess, d);
}

// Factory-reset recovery and bootstrap snapshots come with the snapshot work; until then a
// bootstrap queues nothing of its own.
void runBootstrapChecks(const InformStepInput&) {}

}  // namespace tallow::rpc
