/*
 * Chooses between the TR-098 and TR-181 parameter lists by an exact, case-sensitive comparison of
 * the model text with "InternetGatewayDevice". It also guesses a model from the manufacturer text
 * or the OUI before any parameter names are seen.
 */
#include "params/data_model.h"

#include <algorithm>
#include <cctype>

namespace tallow::params {
namespace {

constexpr DetailParams kTR181{WifiDetailParameters, WanDetailParameters, WanOptionalParameters,
                              WifiClientsPartialPaths, IPv6DetailParameters};
constexpr DetailParams kTR098{IGDWifiDetailParameters, IGDWanDetailParameters, IGDWanOptionalParameters,
                              IGDWifiClientsPartialPaths, IGDIPv6DetailParameters};

// lowerNeedle must already be lower case, because only the haystack is folded. "TP-Link Archer"
// matches "tp-link", but a needle with capitals never matches.
bool containsFolded(std::string_view haystack, std::string_view lowerNeedle) {
  auto it = std::search(haystack.begin(), haystack.end(), lowerNeedle.begin(), lowerNeedle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != haystack.end();
}

}  // namespace

const DetailParams& GetDetailParameters(std::string_view model) {
  return model == kInternetGatewayDevice ? kTR098 : kTR181;
}

ParamList GetDeviceInfoParameters(std::string_view model) {
  if (model == kInternetGatewayDevice) return IGDDeviceInfoParameters;
  return DeviceInfoParameters;
}

std::string_view ModelPrefix(std::string_view model) {
  return model == kInternetGatewayDevice ? kInternetGatewayDevice : kDevice;
}

bool IsIGDTreeName(std::string_view name) {
  // The trailing dots matter: "InternetGatewayDevice.WANDeviceNumberOfEntries" starts with neither
  // prefix.
  return name.starts_with("InternetGatewayDevice.WANDevice.") || name.starts_with("InternetGatewayDevice.LANDevice.");
}

std::string_view DataModelFromVendor(std::string_view manufacturer, std::string_view oui) {
  // The tp-link test runs first, so a manufacturer naming both vendors gives "Device". The empty
  // result means undecided.
  if (containsFolded(manufacturer, "tp-link") || oui.starts_with("5091")) return kDevice;
  if (containsFolded(manufacturer, "huawei")) return kInternetGatewayDevice;
  return {};
}

}  // namespace tallow::params
