// The simulated CPE against the server's own codec: requests written by the server's
// builders, answers read back by the server's parsers.
#include <gtest/gtest.h>

#include "cpe.h"
#include "soap/builder.h"
#include "soap/parser.h"

namespace tallow::loadgen {
namespace {

class LoadgenCpe : public ::testing::Test {
 protected:
  // Both templates are built once for the suite; each model holds a pointer to its template, so
  // the templates live on the heap until TearDownTestSuite.
  static void SetUpTestSuite() {
    auto t = TreeTemplate::LoadCsv(TALLOW_FIXTURES_DIR "/tr098-wimax-gateway-202BC1-BM632w.csv", "InternetGatewayDevice");
    ASSERT_TRUE(t.has_value()) << t.error().what();
    tmpl_ = new TreeTemplate(std::move(*t));
    tr181_ = new TreeTemplate(TreeTemplate::Tr181Gateway());
    // The model's Inform parameter list is built from the same template the model points to.
    model_ = new CpeModel{tmpl_, "Huawei Technologies Co., Ltd.", "202BC1", "BM632w", DefaultInformParams(*tmpl_)};
    model181_ = new CpeModel{tr181_, "Tallow Test Networks", "A0B53C", "TG-181", DefaultInformParams(*tr181_)};
  }
  static void TearDownTestSuite() {
    // Models are deleted before the templates they point to.
    delete model_;
    delete model181_;
    delete tmpl_;
    delete tr181_;
  }
  // The server's two-stage parse, envelope first and then the Inform body; EXPECT is used because
  // ASSERT needs a function returning void.
  static soap::InformRequest parseInform(const std::string& env) {
    auto msg = soap::ParseSoapEnvelope(env);
    EXPECT_TRUE(msg.has_value());
    auto inf = soap::ParseInform(*msg);
    EXPECT_TRUE(inf.has_value()) << inf.error().what();
    return *inf;
  }
  // Flattening events to their codes lets order and content be compared in one assertion.
  static std::vector<std::string> codes(const soap::InformRequest& r) {
    std::vector<std::string> out;
    for (const auto& e : r.Event) out.push_back(e.EventCode);
    return out;
  }
  static TreeTemplate* tmpl_;
  static TreeTemplate* tr181_;
  static CpeModel* model_;
  static CpeModel* model181_;
};
TreeTemplate* LoadgenCpe::tmpl_ = nullptr;
TreeTemplate* LoadgenCpe::tr181_ = nullptr;
CpeModel* LoadgenCpe::model_ = nullptr;
CpeModel* LoadgenCpe::model181_ = nullptr;

TEST_F(LoadgenCpe, InformCarriesIdentityEventsAndParameters) {
  // Index 12 with prefix LG gives serial LG00000012, the index zero-padded to eight digits; with
  // true the device reports the given 300 s interval.
  Cpe known(model_, 12, "LG", true, 300);
  auto inf = parseInform(known.BuildInform({"2 PERIODIC"}, 5));
  EXPECT_EQ(inf.DeviceId.SerialNumber, "LG00000012");
  EXPECT_EQ(inf.DeviceId.OUI, "202BC1");
  EXPECT_EQ(inf.DeviceId.Manufacturer, "Huawei Technologies Co., Ltd.");
  EXPECT_EQ(codes(inf), std::vector<std::string>{"2 PERIODIC"});
  std::map<std::string, soap::ParameterValueStruct> params;
  for (const auto& p : inf.ParameterList) params[p.Name] = p;
  EXPECT_EQ(params["InternetGatewayDevice.ManagementServer.PeriodicInformInterval"].Value, "300");
  EXPECT_EQ(params["InternetGatewayDevice.ManagementServer.PeriodicInformInterval"].Type, "xsd:unsignedInt");
  // The WAN address is derived from the device index, so each simulated CPE reports a distinct
  // one.
  EXPECT_EQ(params["InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress"].Value,
            "100.64.0.13");

  // A factory-fresh device reports its factory interval, so the ACS provisions it.
  Cpe fresh(model181_, 3, "LG", false, 300);
  // Both event codes are reported in the order given.
  auto first = parseInform(fresh.BuildInform({"0 BOOTSTRAP", "1 BOOT"}, 6));
  EXPECT_EQ(codes(first), (std::vector<std::string>{"0 BOOTSTRAP", "1 BOOT"}));
  bool sawInterval = false, sawPpp = false;
  for (const auto& p : first.ParameterList) {
    // Values are looked up by name, so the check does not depend on parameter order; the PPP
    // username is built from the index.
    if (p.Name == "Device.ManagementServer.PeriodicInformInterval") sawInterval = p.Value == "86400";
    if (p.Name == "Device.PPP.Interface.1.Username") sawPpp = p.Value == "sub0000003@isp.example";
  }
  EXPECT_TRUE(sawInterval);
  EXPECT_TRUE(sawPpp);
}

TEST_F(LoadgenCpe, AnswersReadBackByTheServerParsers) {
  Cpe cpe(model_, 1, "LG", true, 300);
  std::vector<std::string> names{"InternetGatewayDevice.ManagementServer.", "InternetGatewayDevice.DeviceInfo.ModelName"};
  // Answer takes a whole request envelope as the server would send it and returns the method name,
  // a fault flag and the response body.
  auto gpv = cpe.Answer(soap::BuildGetParameterValues("id-1", names));
  EXPECT_EQ(gpv.Method, "GetParameterValues");
  EXPECT_FALSE(gpv.Fault);
  auto msg = soap::ParseSoapEnvelope(gpv.Body);
  ASSERT_TRUE(msg.has_value());
  EXPECT_EQ(msg->MethodName, "GetParameterValuesResponse");
  // The response carries the request's ID back so the server can pair the two.
  EXPECT_EQ(msg->ID, "id-1");
  auto values = soap::ParseGPVResponse(*msg);
  ASSERT_TRUE(values.has_value()) << values.error().what();
  ASSERT_FALSE(values->empty());
  // A partial path and an exact name are answered in request order, so the exact name comes last.
  EXPECT_EQ(values->back().Name, "InternetGatewayDevice.DeviceInfo.ModelName");
  EXPECT_EQ(values->back().Value, "BM632w");

  std::vector<soap::ParameterValueStruct> set{
      {"InternetGatewayDevice.ManagementServer.PeriodicInformInterval", "600", "xsd:unsignedInt"},
      {"InternetGatewayDevice.LANDevice.1.WLANConfiguration.1.SSID", "caf\xc3\xa9 & <co>", "xsd:string"}};
  auto spv = cpe.Answer(soap::BuildSetParameterValues("id-2", set, "key-9"));
  msg = soap::ParseSoapEnvelope(spv.Body);
  ASSERT_EQ(msg->MethodName, "SetParameterValuesResponse");
  // Status 0 means the values were applied without a reboot.
  EXPECT_EQ(soap::ParseSPVResponse(msg->MethodBody), 0);
  EXPECT_EQ(cpe.Tree().Get(set[1].Name)->Value, set[1].Value);
  // The parameter key passed with the set is stored under ManagementServer.ParameterKey.
  EXPECT_EQ(cpe.Tree().Get("InternetGatewayDevice.ManagementServer.ParameterKey")->Value, "key-9");

  // false asks for the whole subtree: the object comes first, then its two leaves, each with its
  // Writable flag.
  auto gpn = cpe.Answer(soap::BuildGetParameterNames("id-3", "InternetGatewayDevice.IDLE.", false));
  msg = soap::ParseSoapEnvelope(gpn.Body);
  ASSERT_EQ(msg->MethodName, "GetParameterNamesResponse");
  EXPECT_EQ(soap::ParseGPNResponse(msg->MethodBody),
            (std::vector<soap::ParameterInfo>{{"InternetGatewayDevice.IDLE.", false},
                                              {"InternetGatewayDevice.IDLE.Enable", true},
                                              {"InternetGatewayDevice.IDLE.WaitTime", true}}));

  auto add = cpe.Answer(soap::BuildAddObject("id-4", "InternetGatewayDevice.LANDevice.1.Hosts.Host.", ""));
  msg = soap::ParseSoapEnvelope(add.Body);
  ASSERT_EQ(msg->MethodName, "AddObjectResponse");
  // The fixture holds hosts 1 to 6, so the new instance is 7, with status 0.
  EXPECT_EQ(*soap::ParseAddObjectResponse(msg->MethodBody), (soap::AddObjectResponse{7, 0}));
  auto del = cpe.Answer(soap::BuildDeleteObject("id-5", "InternetGatewayDevice.LANDevice.1.Hosts.Host.7.", ""));
  msg = soap::ParseSoapEnvelope(del.Body);
  ASSERT_EQ(msg->MethodName, "DeleteObjectResponse");
  EXPECT_EQ(soap::ParseDeleteObjectResponse(msg->MethodBody)->Status, 0);
}

TEST_F(LoadgenCpe, FaultsAreCwmpFaults) {
  Cpe cpe(model_, 1, "LG", true, 300);
  struct Case {
    std::string request;
    std::int64_t code;
  };
  std::vector<std::string> missing{"InternetGatewayDevice.X_HW_OpticalModule."};
  std::vector<soap::ParameterValueStruct> readOnly{{"InternetGatewayDevice.DeviceInfo.ModelName", "x", "xsd:string"}};
  // Each request maps to the fault the CPE must return: 9005 for an object this model lacks, 9003
  // for writing a read-only value, 9000 for a method it does not implement.
  const Case cases[] = {
      {soap::BuildGetParameterValues("a", missing), 9005},
      {soap::BuildSetParameterValues("b", readOnly, ""), 9003},
      {soap::soapEnvelope("c", "<cwmp:ScheduleInform><DelaySeconds>5</DelaySeconds></cwmp:ScheduleInform>"), 9000},
  };
  for (const auto& c : cases) {
    auto r = cpe.Answer(c.request);
    EXPECT_TRUE(r.Fault);
    auto msg = soap::ParseSoapEnvelope(r.Body);
    ASSERT_TRUE(msg.has_value());
    ASSERT_EQ(msg->MethodName, "Fault");
    auto f = soap::ParseFault(msg->MethodBody);
    ASSERT_TRUE(f.has_value()) << f.error().what();
    // The method name is streamed so a mismatch shows which request failed.
    EXPECT_EQ(f->FaultCode, c.code) << r.Method;
    EXPECT_FALSE(f->FaultString.empty());
  }
}

// Download, Reboot and FactoryReset take effect between sessions: the next Inform reports
// them, and a download is followed by its TransferComplete.
TEST_F(LoadgenCpe, LaterSessionsReportWhatTheLastOneAsked) {
  Cpe cpe(model_, 2, "LG", true, 300);
  soap::DownloadOpts opts;
  opts.CommandKey = "fw-42";
  opts.FileType = "1 Firmware Upgrade Image";
  opts.URL = "http://acs.example/firmware/img.bin";
  auto dl = cpe.Answer(soap::BuildDownload("d1", opts));
  auto msg = soap::ParseSoapEnvelope(dl.Body);
  ASSERT_EQ(msg->MethodName, "DownloadResponse");
  // Status 1 tells the server the download has not finished yet; completion is reported in a later
  // session.
  EXPECT_NE(dl.Body.find("<Status>1</Status>"), std::string::npos);
  ASSERT_TRUE(cpe.HasTransferComplete());

  auto inf = parseInform(cpe.BuildInform({"2 PERIODIC"}, 1));
  // The pending transfer puts its two events ahead of the one requested, and the M Download event
  // carries the command key.
  EXPECT_EQ(codes(inf), (std::vector<std::string>{"7 TRANSFER COMPLETE", "M Download", "2 PERIODIC"}));
  EXPECT_EQ(inf.Event[1].CommandKey, "fw-42");
  const std::string tcEnvelope = cpe.BuildTransferComplete(2);  // the message views into it
  auto tcMsg = soap::ParseSoapEnvelope(tcEnvelope);
  ASSERT_EQ(tcMsg->MethodName, "TransferComplete");
  auto tc = soap::ParseTransferComplete(tcMsg->MethodBody);
  ASSERT_TRUE(tc.has_value()) << tc.error().what();
  EXPECT_EQ(tc->CommandKey, "fw-42");
  EXPECT_EQ(tc->FaultStruct.FaultCode, 0);
  // Only after both acknowledgements is the pending transfer cleared, so the next Inform carries
  // just the periodic event.
  cpe.InformAccepted();
  cpe.TransferCompleteAccepted();
  EXPECT_FALSE(cpe.HasTransferComplete());
  EXPECT_EQ(codes(parseInform(cpe.BuildInform({"2 PERIODIC"}, 3))), std::vector<std::string>{"2 PERIODIC"});

  cpe.Answer(soap::BuildReboot("r1", "rb-1"));
  inf = parseInform(cpe.BuildInform({"2 PERIODIC"}, 4));
  // A reboot replaces the requested periodic event with 1 BOOT plus M Reboot carrying its command
  // key.
  EXPECT_EQ(codes(inf), (std::vector<std::string>{"1 BOOT", "M Reboot"}));
  EXPECT_EQ(inf.Event[1].CommandKey, "rb-1");
  // Accepting the Inform clears the reboot, so it is reported once.
  cpe.InformAccepted();

  // WaitTime is first set to 9 so the reset below has a change to undo.
  ASSERT_TRUE(cpe.Answer(soap::BuildSetParameterValues(
                             "s1", std::vector<soap::ParameterValueStruct>{{"InternetGatewayDevice.IDLE.WaitTime", "9", "xsd:unsignedInt"}}, ""))
                  .Body.find("SetParameterValuesResponse") != std::string::npos);
  cpe.Answer(soap::BuildFactoryReset("f1"));
  // The reset acts on the tree at once, restoring the template value 0, although its events appear
  // only in the next Inform.
  EXPECT_EQ(cpe.Tree().Get("InternetGatewayDevice.IDLE.WaitTime")->Value, "0");
  inf = parseInform(cpe.BuildInform({"2 PERIODIC"}, 5));
  EXPECT_EQ(codes(inf), (std::vector<std::string>{"0 BOOTSTRAP", "1 BOOT"}));
  for (const auto& p : inf.ParameterList) {
    // After a reset the device reports the factory interval again, not the 300 it was built with.
    if (p.Name.ends_with("PeriodicInformInterval")) {
      EXPECT_EQ(p.Value, "86400");
    }
  }
}

}  // namespace
}  // namespace tallow::loadgen
