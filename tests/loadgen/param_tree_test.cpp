/*
 * Tests for the simulated CPE parameter tree: a TreeTemplate loaded once from a model CSV is
 * shared by DeviceTree instances that each carry their own identity and their own edits. Expected
 * name lists come from fixtureLeaves, a separate line scan of the same CSV, so path expansion is
 * checked against the file rather than the tree's own reader. The cases cover partial-path
 * expansion, request order, per-device identity values, fault codes for bad names, all-or-nothing
 * sets, instance add and delete, name listing at one or all levels, and CSV quoting.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "param_tree.h"

namespace tallow::loadgen {
namespace {

const char* kFixture = TALLOW_FIXTURES_DIR "/tr098-wimax-gateway-202BC1-BM632w.csv";

// The fixture's leaf parameter names below a prefix, read with a plain line scan (the
// fixture's names hold no quotes or commas), independent of the tree's own reader.
std::vector<std::string> fixtureLeaves(const std::string& prefix) {
  std::ifstream in(kFixture);
  std::string line;
  std::vector<std::string> out;
  while (std::getline(in, line)) {
    // c1 ends the name and c2 ends the Object column; a row is a leaf when that column reads
    // false.
    auto c1 = line.find(',');
    auto c2 = line.find(',', c1 + 1);
    std::string name = line.substr(0, c1);
    // The header row's second column is not false, so it is never taken as a leaf.
    if (line.substr(c1 + 1, c2 - c1 - 1) == "false" && name.starts_with(prefix)) out.push_back(name);
  }
  // Sorted to match the order the assertions expect GetValues to return for a partial path.
  std::sort(out.begin(), out.end());
  return out;
}

class LoadgenTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto t = TreeTemplate::LoadCsv(kFixture, "InternetGatewayDevice");
    ASSERT_TRUE(t.has_value()) << t.error().what();
    tmpl_ = new TreeTemplate(std::move(*t));
  }
  static void TearDownTestSuite() { delete tmpl_; }
  // Every device shares the template; changing only the index, as device(8) does, gives a second
  // device of the same model.
  DeviceTree device(std::uint32_t index = 7) {
    return DeviceTree(tmpl_, DeviceIdentity{"LG00000007", "202BC1", "100.64.0.8", "02:4c:47:00:00:07", 1000, index});
  }
  static std::vector<std::string> names(const std::vector<ParamValue>& v) {
    std::vector<std::string> out;
    for (const auto& p : v) out.push_back(p.Name);
    return out;
  }
  static TreeTemplate* tmpl_;
};
TreeTemplate* LoadgenTree::tmpl_ = nullptr;

TEST_F(LoadgenTree, PartialPathsExpandToEveryParameterBelowThem) {
  auto d = device();
  for (std::string prefix : {"InternetGatewayDevice.ManagementServer.", "InternetGatewayDevice.LANDevice.1.Hosts.",
                             "InternetGatewayDevice.WANDevice.", "InternetGatewayDevice.DeviceInfo."}) {
    auto r = d.GetValues({prefix});
    ASSERT_TRUE(r.Ok()) << prefix;
    auto want = fixtureLeaves(prefix);
    // A non-empty expectation keeps a prefix that matches nothing from passing vacuously.
    ASSERT_FALSE(want.empty()) << prefix;
    EXPECT_EQ(names(*r.Value), want) << prefix;
  }
  // A sibling whose name merely begins with the same text is not below the object:
  // ManagementServerConfig is not part of ManagementServer.
  auto r = d.GetValues({"InternetGatewayDevice.ManagementServer."});
  for (const auto& p : *r.Value) EXPECT_FALSE(p.Name.starts_with("InternetGatewayDevice.ManagementServerConfig")) << p.Name;
  // The empty path is the whole tree.
  auto all = d.GetValues({""});
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(names(*all.Value), fixtureLeaves("InternetGatewayDevice."));
}

TEST_F(LoadgenTree, ExactAndPartialNamesKeepRequestOrder) {
  auto d = device();
  // Exact names and expanded partial paths come back in request order, each partial path's leaves
  // in its place.
  auto r = d.GetValues({"InternetGatewayDevice.ManagementServer.PeriodicInformInterval",
                        "InternetGatewayDevice.IDLE.", "InternetGatewayDevice.DeviceInfo.HardwareVersion"});
  ASSERT_TRUE(r.Ok());
  std::vector<ParamValue> want{
      {"InternetGatewayDevice.ManagementServer.PeriodicInformInterval", "300", "xsd:unsignedInt"},
      {"InternetGatewayDevice.IDLE.Enable", "false", "xsd:boolean"},
      {"InternetGatewayDevice.IDLE.WaitTime", "0", "xsd:unsignedInt"},
      {"InternetGatewayDevice.DeviceInfo.HardwareVersion", "40501", "xsd:string"},
  };
  EXPECT_EQ(*r.Value, want);
}

TEST_F(LoadgenTree, IdentityValuesDifferPerDevice) {
  auto d = device();
  auto r = d.GetValues({"InternetGatewayDevice.DeviceInfo.SerialNumber",
                        "InternetGatewayDevice.WANDevice.1.WANConnectionDevice.1.WANIPConnection.1.ExternalIPAddress",
                        "InternetGatewayDevice.ManagementServer.ConnectionRequestURL"});
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ((*r.Value)[0].Value, "LG00000007");
  EXPECT_EQ((*r.Value)[1].Value, "100.64.0.8");
  // The connection request URL combines the device address, port 7547 and the serial.
  EXPECT_EQ((*r.Value)[2].Value, "http://100.64.0.8:7547/LG00000007");
}

TEST_F(LoadgenTree, UnknownNamesAndObjectsWithoutDotFaultTheWholeRequest) {
  auto d = device();
  for (std::vector<std::string> req : std::vector<std::vector<std::string>>{
           {"InternetGatewayDevice.DeviceInfo.HardwareVersion", "InternetGatewayDevice.DeviceInfo.NoSuch"},
           {"InternetGatewayDevice.DeviceInfo"},              // an object named as a parameter
           {"InternetGatewayDevice.DeviceInfo.UpTime."},      // a parameter named as an object
           {"InternetGatewayDevice.X_HW_OpticalModule."},     // a vendor object this model lacks
           {"Device.Optical.Interface.1.RxPower"}}) {         // the other data model
    auto r = d.GetValues(req);
    // One bad name faults the whole request, even when an earlier name is valid.
    EXPECT_FALSE(r.Ok()) << req.back();
    EXPECT_EQ(r.Fault.Code, 9005) << req.back();
  }
}

TEST_F(LoadgenTree, SetValuesIsAllOrNothing) {
  auto d = device();
  const std::string interval = "InternetGatewayDevice.ManagementServer.PeriodicInformInterval";
  // A valid write, a read-only parameter and an unknown name: the two bad entries yield parameter
  // faults 9008 and 9005 in request order under the overall 9003.
  auto bad = d.SetValues({{interval, "60", "xsd:unsignedInt"},
                          {"InternetGatewayDevice.DeviceInfo.HardwareVersion", "1", "xsd:string"},
                          {"InternetGatewayDevice.NoSuch", "1", "xsd:string"}});
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Fault.Code, 9003);
  ASSERT_EQ(bad.Fault.ParameterFaults.size(), 2u);
  EXPECT_EQ(bad.Fault.ParameterFaults[0].Code, 9008);
  EXPECT_EQ(bad.Fault.ParameterFaults[1].Code, 9005);
  // The valid write listed first was not applied either.
  EXPECT_EQ(d.Get(interval)->Value, "300");

  ASSERT_TRUE(d.SetValues({{interval, "60", "xsd:unsignedInt"}}).Ok());
  EXPECT_EQ(d.Get(interval)->Value, "60");
  // Other devices of the same model are untouched.
  EXPECT_EQ(device(8).Get(interval)->Value, "300");
  // FactoryReset restores the template value, discarding the set above.
  d.FactoryReset();
  EXPECT_EQ(d.Get(interval)->Value, "300");
}

TEST_F(LoadgenTree, AddedInstancesCopyTheTableLayoutAndDeletedOnesVanish) {
  auto d = device();
  const std::string table = "InternetGatewayDevice.LANDevice.1.Hosts.Host.";
  auto added = d.AddObject(table);
  ASSERT_TRUE(added.Ok());
  EXPECT_EQ(*added.Value, 7u);  // the fixture holds hosts 1 to 6

  auto leafNames = [&](const std::string& prefix) {
    std::vector<std::string> out;
    auto r = d.GetValues({prefix});
    // Each name is cut to the part after its instance prefix, so two instances can be compared by
    // layout alone.
    for (const auto& p : *r.Value) out.push_back(p.Name.substr(prefix.size()));
    return out;
  };
  EXPECT_EQ(leafNames(table + "7."), leafNames(table + "1."));
  auto gpn = d.GetNames(table, true);
  ASSERT_TRUE(gpn.Ok());
  // The new instance is listed last at the next level, as an object name with a trailing dot.
  EXPECT_EQ(gpn.Value->back(), (ParamInfo{table + "7.", true}));

  ASSERT_TRUE(d.DeleteObject(table + "3.").Ok());
  EXPECT_EQ(d.GetValues({table + "3."}).Fault.Code, 9005);
  EXPECT_EQ(d.GetValues({table + "3.HostName"}).Fault.Code, 9005);
  EXPECT_TRUE(d.GetValues({table + "2.HostName"}).Ok());
  // Instance numbers are not reused.
  EXPECT_EQ(*d.AddObject(table).Value, 8u);
  ASSERT_TRUE(d.DeleteObject(table + "8.").Ok());
  // After 8 is deleted the next number is still 9, so the counter never goes back.
  EXPECT_EQ(*d.AddObject(table).Value, 9u);

  EXPECT_EQ(d.AddObject(table + "1.").Fault.Code, 9005);       // an instance is no table
  EXPECT_EQ(d.DeleteObject(table).Fault.Code, 9005);           // a table is no instance
  EXPECT_EQ(d.DeleteObject(table + "3.").Fault.Code, 9005);    // already gone
  EXPECT_EQ(d.AddObject("InternetGatewayDevice.NoSuch.").Fault.Code, 9005);
}

TEST_F(LoadgenTree, ParameterNamesAtNextLevelOrTheWholeSubtree) {
  auto d = device();
  auto next = d.GetNames("InternetGatewayDevice.LANDevice.1.", true);
  ASSERT_TRUE(next.Ok());
  std::set<std::string> got;
  for (const auto& p : *next.Value) {
    got.insert(p.Name);
    // Below the object prefix each name holds no dot (a parameter) or one trailing dot (a child
    // object), so nothing deeper is listed.
    std::string_view rest = std::string_view(p.Name).substr(std::string("InternetGatewayDevice.LANDevice.1.").size());
    auto dot = rest.find('.');
    EXPECT_TRUE(dot == std::string_view::npos || dot == rest.size() - 1) << p.Name;
  }
  EXPECT_TRUE(got.contains("InternetGatewayDevice.LANDevice.1.Hosts."));
  EXPECT_TRUE(got.contains("InternetGatewayDevice.LANDevice.1.WLANConfiguration."));

  auto whole = d.GetNames("InternetGatewayDevice.IDLE.", false);
  ASSERT_TRUE(whole.Ok());
  EXPECT_EQ(*whole.Value, (std::vector<ParamInfo>{{"InternetGatewayDevice.IDLE.", false},
                                                  {"InternetGatewayDevice.IDLE.Enable", true},
                                                  {"InternetGatewayDevice.IDLE.WaitTime", true}}));
  // The empty path at the next level yields only the root object.
  auto root = d.GetNames("", true);
  ASSERT_TRUE(root.Ok());
  EXPECT_EQ(*root.Value, (std::vector<ParamInfo>{{"InternetGatewayDevice.", false}}));
  // Asking for the next level below a parameter is 9003, while the full listing of a parameter
  // returns just that one entry.
  EXPECT_EQ(d.GetNames("InternetGatewayDevice.IDLE.Enable", true).Fault.Code, 9003);
  EXPECT_EQ(d.GetNames("InternetGatewayDevice.IDLE.Enable", false).Value->size(), 1u);
  EXPECT_EQ(d.GetNames("InternetGatewayDevice.Nope.", false).Fault.Code, 9005);
}

TEST(LoadgenTreeCsv, QuotedFieldsAndMissingAncestors) {
  // CRLF line ends, quoted fields holding commas and doubled quotes, an empty type column, a
  // DeviceID row outside the root, and ancestors with no rows of their own.
  auto t = TreeTemplate::ParseCsv(
      "Parameter,Object,Writable,Value,Value type\r\n"
      "DeviceID.Manufacturer,false,false,\"Acme, Inc.\",xsd:string\r\n"
      "Root.A.B.1.Name,false,true,\"say \"\"hi\"\", twice\",xsd:string\r\n"
      "Root.A.C,false,false,3,\r\n",
      "Root");
  ASSERT_TRUE(t.has_value()) << t.error().what();
  // The DeviceID row is looked up in DeviceId() by its last name segment.
  EXPECT_EQ(t->DeviceId().at("Manufacturer"), "Acme, Inc.");
  ASSERT_NE(t->Find("Root.A.B.1.Name"), nullptr);
  EXPECT_EQ(t->Find("Root.A.B.1.Name")->Value, "say \"hi\", twice");
  // An empty type column defaults to xsd:string.
  EXPECT_EQ(t->Find("Root.A.C")->Type, "xsd:string");
  // Every object on the path to a row exists even though no row names it.
  for (const char* obj : {"Root.", "Root.A.", "Root.A.B.", "Root.A.B.1."}) {
    ASSERT_NE(t->Find(obj), nullptr) << obj;
    EXPECT_TRUE(t->Find(obj)->Object) << obj;
  }
  // B holds numbered instances, so it is a table that accepts AddObject.
  DeviceTree d(&*t, DeviceIdentity{});
  // The table's only instance is 1, so AddObject returns 2; an empty identity is enough for object
  // operations.
  EXPECT_EQ(*d.AddObject("Root.A.B.").Value, 2u);
  // A header without the expected columns makes the whole parse fail.
  EXPECT_FALSE(TreeTemplate::ParseCsv("Name,Value\n", "Root").has_value());
}

}  // namespace
}  // namespace tallow::loadgen
