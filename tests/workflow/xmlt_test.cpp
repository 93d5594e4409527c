// The XML task types from real workflows: documents read from files (as
// file URLs) and from a real HTTP server on 127.0.0.1; what XMLWrite saves
// is read back by python3's xml.etree.ElementTree.
#include "workflow/xmlt.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/python_tool.h"
#include "tests/support/temp_home.h"
#include "tests/workflow/doctask_fixture.h"

namespace {

const char kConfig[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<config version="2">
  <name>main</name>
  <server port="8080"><host>a</host></server>
  <item>1</item><item>2</item>
</config>
)";

using XmlTasks = DocTaskFixture;

TEST_F(XmlTasks, XmlReadPublishesItemsUnderTheRootElement) {
  std::string file = harness.WriteFile("config.xml", kConfig);
  PythonServer server;
  ASSERT_TRUE(Python_StartFileServer(&server, harness.home.path()));
  // A fetched document must be signed unless the task says otherwise; a
  // local file is fetched as a file URL.
  std::string path = "path: " + Quoted(file) + ", authenticate: false";
  std::string url = "url: " + Quoted(server.Url("/config.xml")) + ", authenticate: false";
  const struct {
    std::string source;
    const char *keys;
    const char *ran;
    const char *error;
    const char *status;
  } cases[] = {
      {path, "key: config.name", "read", "", "name:\"main\""},
      {path, "key: config.-version", "read", "", "-version:\"2\""},
      {path, "keys: [config.server.-port, config.server.host]", "read", "", "host:\"a\""},
      {path, "key: config.server", "read", "", "server:{-port:\"8080\",host:\"a\"}"},
      {path, "keys: [config.name, config.missing]", "notRead", "", "name:\"main\""},
      // The declaration is an entry beside the root element.
      {path, "key: \"?xml.-version\"", "read", "", "-version:\"1.0\""},
      {url, "key: config.server.-port", "read", "", "-port:\"8080\""},
      {path, "other: 1", "", "Task_Error_MissingArg", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.source + " " + c.keys);
    DocRun run = RunTask("XMLRead", c.source + ", " + c.keys);
    EXPECT_EQ(run.ran, c.ran);
    ExpectResult(run, c.error);
    EXPECT_NE(run.status.find(c.status), std::string::npos) << run.status;
  }
  EXPECT_GE(Logged("Key found - config.name"), 1);
  EXPECT_GE(Logged("Key not found - config.missing"), 1);
}

// Without a source both ids are added; unreadable documents give
// "Xml_Error_Open" and never crash.
TEST_F(XmlTasks, XmlReadOfNoDocumentFailsToOpen) {
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i <= 9; i++) {
    bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; j++) bomb += "&lol" + (i > 1 ? std::to_string(i - 1) : std::string()) + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<lolz>&lol9;</lolz>\n";
  harness.WriteFile("bomb.xml", bomb);
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += "<a>";
  harness.WriteFile("deep.xml", deep);
  ASSERT_EQ(0, system(("mkdir -p '" + Path("folder.xml") + "'").c_str()));
  const struct {
    std::string args;
    const char *errors;
  } cases[] = {
      {"key: a", "Task_Error_MissingArg\",\"Xml_Error_Open"},
      {"url: " + Quoted("http://127.0.0.1/" + std::string(9000, 'a')) + ", key: a",
       "Task_Error_InvalidArg\",\"Xml_Error_Open"},
      {"path: " + Quoted(Path("missing.xml")) + ", key: a", "Xml_Error_Open"},
      {"path: " + Quoted(Path("folder.xml")) + ", key: a", "Xml_Error_Open"},
      {"path: " + Quoted(Path("deep.xml")) + ", key: a", "Xml_Error_Open"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.substr(0, 100));
    DocRun run = RunTask("XMLRead", c.args + ", authenticate: false");
    EXPECT_EQ(run.ran, "");
    ExpectResult(run, c.errors);
  }
  EXPECT_EQ(Logged("path/url argument not defined"), 1);
  // Entities other than the predefined ones stay as written: nothing grows.
  DocRun run =
      RunTask("XMLRead", "path: " + Quoted(Path("bomb.xml")) + ", key: lolz, authenticate: false");
  EXPECT_NE(run.status.find("lolz:\"&lol9;\""), std::string::npos) << run.status << run.result;
}

const char kTreeRead[] = R"(
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
def show(e):
    attrs = ''.join('-%s=%s;' % kv for kv in sorted(e.attrib.items()))
    text = (e.text or '').strip()
    return '%s(%s%s%s)' % (e.tag, attrs, text, ''.join(show(c) for c in e))
print(show(root))
)";

TEST_F(XmlTasks, XmlWriteSetsAttributesAndElementsThatElementTreeReadsBack) {
  const struct {
    const char *file;
    const char *args;
    const char *python;
  } cases[] = {
      {nullptr, "keyValuePairs: {config.-version: 2, config.name: x}", "config(-version=2;name(x))"},
      // The same element path twice gives two elements.
      // An element with content gets a sibling; one that holds only text
      // becomes the element written.
      {"<config><name>x</name></config>", "key: config.name, value: y", "config(name(y))"},
      {"<config><name a=\"1\">x</name></config>", "key: config.name, value: y",
       "config(name(-a=1;x)name(y))"},
      {"<config><n>old</n></config>", "keyValuePairs: {config.-on: true, config.r: 2.5}",
       "config(-on=true;n(old)r(2.5))"},
      {"<config/>", "key: config.deep.er.text, value: \"{this.name} & <b>\"",
       "config(deep(er(text(doc4 & <b>))))"},
  };
  int i = 0;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args);
    std::string file = Path("write" + std::to_string(i++) + ".xml");
    if (c.file != nullptr) WriteTextFile(file, c.file);
    DocRun run = RunTask("XMLWrite", "path: " + Quoted(file) + ", " + c.args);
    ExpectResult(run, "");
    EXPECT_EQ(PythonRead(kTreeRead, file), c.python) << ReadTextFile(file);
  }
}

TEST_F(XmlTasks, XmlWriteOverAnUnreadableFileOrWithoutPairsWritesNothing) {
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += "<a>";
  const struct {
    const char *name;
    std::string content;
    const char *args;
    const char *error;
  } cases[] = {
      {"deep.xml", deep, "key: a.b, value: 2", "Xml_Error_Open"},
      {"new.xml", "", "other: 1", "Task_Error_MissingArg"},
      // A parent that holds only text cannot hold more.
      {"text.xml", "<config><n>old</n></config>", "key: config.n.-on, value: true",
       "Xml_Error_Write"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = Path(c.name);
    if (!c.content.empty()) WriteTextFile(file, c.content);
    DocRun run = RunTask("XMLWrite", "path: " + Quoted(file) + ", " + c.args);
    ExpectResult(run, c.error);
    EXPECT_EQ(ReadTextFile(file), c.content);
  }
  ASSERT_EQ(0, system(("mkdir -p '" + Path("folder.xml") + "'").c_str()));
  ExpectResult(RunTask("XMLWrite", "path: " + Quoted(Path("folder.xml")) + ", key: a, value: 1"),
               "Xml_Error_Open");
}

// Entities are never expanded, so a bomb is inert to read; a rewrite would
// drop the declarations, so such a document is not rewritten.
TEST_F(XmlTasks, XmlWriteLeavesDocumentsWithEntityDeclarationsAlone) {
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol \"lol\">\n"
                     "<!ENTITY lol1 \"&lol;&lol;&lol;\">\n]>\n<lolz><a>&lol1;</a></lolz>\n";
  std::string file = harness.WriteFile("bomb.xml", bomb);
  ExpectResult(RunTask("XMLWrite", "path: " + Quoted(file) + ", key: lolz.-a, value: 1"),
               "Xml_Error_Open");
  EXPECT_EQ(ReadTextFile(file), bomb);
}

} // namespace
