/*
 * Tests the parsing of a request block into a QXDeviceParameters, the one-line text that object
 * prints, and the stream insertion of worlds and devices. The first two tests turn rows of strings
 * into blocks, construct the object from the raw bytes and compare it with the row's expectations.
 * The insertion test needs no block: it prints two fakes that write to the stream they are handed
 * but answer a different one, which shows both where the text went and whose answer came back.
 */
#include "devices/tcpip/device_interface.h"
#include "devices/tcpip/device_parameters.h"
#include "devices/tcpip/device_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QXDevices::QXDeviceParameters;

// A request block from its six fields.
std::vector<char> request(const std::vector<std::string> &fields)
{
    // Every field keeps its own terminator, so an empty one still takes a byte. The listener row
    // below becomes 6+2+5+1+1+2 = 17 bytes.
    std::vector<char> block;
    for (const std::string &field : fields) {
        block.insert(block.end(), field.begin(), field.end());
        block.push_back('\0');
    }
    return block;
}

TEST(DeviceParameters, ParseEachFieldOfTheRequest)
{
    struct Case {
        const char *what;
        std::vector<std::string> fields; // protocol, mode, name, host, authentication, options
        std::string protocol, name, location, authentication;
        // Mode and options close the row although mode comes second in the request. Digits are
        // read up to the first other character after leading blanks, so " 4" and "4x" both give 4
        // and "x" gives 0; 18446744073709551615 needs all 64 unsigned bits.
        uint64_t mode, options;
    } cases[] = {
        {"a listener", {"TCPIP", "2", "5000", "", "", "0"}, "TCPIP", "5000", "", "", 2, 0},
        {"an empty protocol", {"", "4", "", "", "", "0"}, "", "", "", "", 4, 0},
        {"the protocol as written", {"tcpip", "4", "5000@h,5001@h", "h", "key", "0"}, "tcpip", "5000@h,5001@h",
         "h", "key", 4, 0},
        {"the new-connection option", {"TCPIP", "2", "", "", "", "1048576"}, "TCPIP", "", "", "", 2, 0x100000},
        {"a leading blank", {"TCPIP", " 4", "", "", "", "0"}, "TCPIP", "", "", "", 4, 0},
        {"a trailing letter", {"TCPIP", "4x", "", "", "", "0"}, "TCPIP", "", "", "", 4, 0},
        {"no number at all", {"TCPIP", "x", "", "", "", ""}, "TCPIP", "", "", "", 0, 0},
        {"the largest options", {"TCPIP", "2", "", "", "", "18446744073709551615"}, "TCPIP", "", "", "", 2,
         UINT64_MAX},
    };
    for (const Case &c : cases) {
        // The expectations below are shared by all rows, so a failure has to name its row.
        SCOPED_TRACE(c.what);
        std::vector<char> block = request(c.fields);
        const QXDeviceParameters parameters(block.data());
        // Nothing points into the block once it is parsed.
        std::memset(block.data(), 'z', block.size());
        EXPECT_EQ(parameters.Protocol, c.protocol);
        EXPECT_EQ(parameters.Name, c.name);
        EXPECT_EQ(parameters.Location, c.location);
        EXPECT_EQ(parameters.Authentication, c.authentication);
        EXPECT_EQ(parameters.Mode, c.mode);
        EXPECT_EQ(parameters.Options, c.options);
    }
    // A null block is accepted too and must give an empty protocol and mode 0.
    const QXDeviceParameters none(nullptr);
    EXPECT_EQ(none.Protocol, "");
    EXPECT_EQ(none.Mode, 0u);
}

TEST(DeviceParameters, PrintsOneLineOfTaggedText)
{
    struct Case {
        std::vector<std::string> fields;
        const char *text;
    } cases[] = {
        {{"TCPIP", "2", "5000", "", "", "0"},
         "<QXDeviceParameters><Protocol>TCPIP</Protocol><Name>5000</Name><Location></Location>"
         "<Authentication></Authentication><Mode>2</Mode><Options>0</Options></QXDeviceParameters>"},
        {{"tcpip", "4", "5000@h", "h", "a", "1048576"},
         "<QXDeviceParameters><Protocol>tcpip</Protocol><Name>5000@h</Name><Location>h</Location>"
         "<Authentication>a</Authentication><Mode>4</Mode><Options>1048576</Options></QXDeviceParameters>"},
    };
    for (const Case &c : cases) {
        std::vector<char> block = request(c.fields);
        const QXDeviceParameters parameters(block.data());
        std::ostringstream out;
        // In hex the second row's 1048576 would come out as 100000, so that row catches a number
        // printed in the stream's own base.
        out << std::hex; // the numbers stay decimal, the stream's mode stays
        std::ostream &returned = out << parameters;
        // Chained insertions rely on getting the same stream back, hence the comparison of
        // addresses.
        EXPECT_EQ(&returned, &out);
        EXPECT_EQ(out.str(), c.text);
        EXPECT_TRUE(out.flags() & std::ios_base::hex);
    }
}

// The world and device insertions hand the stream to the object's own
// printing and answer the stream that printing answers. Both fakes give the
// world's answers alike.
template <class Base>
class WorldAnswers : public Base {
public:
    long Modes() override { return 0; }
    // Answered by reference, so the string has to be a member that outlives the call.
    std::string &ProtocolName() override { return name_; }
    long StreamCapacity() override { return 0; }
    std::string Id() const override { return ""; }
    std::string GetCompileTime() const override { return ""; }
    QXTypes::QXVersion &GetVersion() override { return version_; }

private:
    std::string name_;
    QXTypes::QXVersion version_;
};

class PrintingWorld : public WorldAnswers<QXDevices::QXDeviceWorld> {
public:
    // Keeps a reference only: the stream given here must outlive the fake.
    explicit PrintingWorld(std::ostream &answer) : answer_(answer) {}
    QXDevices::QXDevice *MakeDevice(char *) override { return nullptr; }
    SignalHandlerList *GetSignalHandlers() override { return nullptr; }
    void ReleaseSignalHandlers(SignalHandlerList *) override {}
    std::ostream &PrintWorld(std::ostream &stream) const override
    {
        // Text goes to the argument while the member is returned, so an insertion that ignored
        // this answer and returned its own stream would be noticed.
        stream << "<World/>";
        return answer_;
    }

private:
    std::ostream &answer_;
};

class PrintingDevice : public WorldAnswers<QXDevices::QXDevice> {
public:
    explicit PrintingDevice(std::ostream &answer) : answer_(answer) {}
    bool ConnectReady() override { return false; }
    void Connect() override {}
    void Write(char *, unsigned long) override {}
    void WriteWindow(char **, unsigned long *) override {}
    void Read(char **, unsigned long *) override {}
    void ReadComplete(char *, unsigned long) override {}
    bool HasDataQ() override { return false; }
    void WriteMessage(unsigned long, unsigned long) override {}
    void ReadMessage(unsigned long *, unsigned long *) override {}
    bool HasMessageQ() override { return false; }
    void SetMessageHandler(MessageHandler, void *) override {}
    void GetMessageHandler(MessageHandler *, void **) override {}
    void SetYieldFunction(YieldFunction, void *) override {}
    void GetYieldFunction(YieldFunction *, void **) override {}
    int Type() override { return 0; }
    std::string &Name() override { return name_; }
    unsigned long NameSize() override { return 0; }
    int GetFD() override { return -1; }
    bool HasConnectionQ() override { return false; }
    std::ostream &PrintDevice(std::ostream &stream) const override
    {
        stream << "<Device/>";
        return answer_;
    }

private:
    std::ostream &answer_;
    // Separate from the base template's private name_, which answers ProtocolName; this one
    // answers Name.
    std::string name_;
};

TEST(DeviceParameters, WorldAndDeviceInsertionsAnswerWhatTheirPrintingAnswers)
{
    std::ostringstream out, answer;
    const PrintingWorld world(answer);
    const PrintingDevice device(answer);
    EXPECT_EQ(&(out << world), &answer);
    EXPECT_EQ(&(out << device), &answer);
    // The addresses prove whose answer was returned; this text proves that printing received out
    // itself, in the order of the two insertions.
    EXPECT_EQ(out.str(), "<World/><Device/>");
}

} // namespace
