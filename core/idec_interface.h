#pragma once
// The control's interface in one place: dispatch ids of its members, its events, and the result codes it
// reports. Hosts, the dispatch table and the tests all take these from here.

#include <array>
#include <string_view>

namespace varnok {

// Dispatch ids of the members, in the order of the interface.
namespace dispid {
inline constexpr int IdecWrite = 0x60030006;
inline constexpr int IdecRead = 0x60030007;
inline constexpr int CommPort = 0x68030005;
inline constexpr int Beepenabled = 0x68030004;
inline constexpr int Settings = 0x68030003;
inline constexpr int OverTime = 0x68030002;
inline constexpr int Busy_Flag = 0x68030001;
inline constexpr int ShowAboutBox = -552;
inline constexpr int Caption = 0x68030000;
inline constexpr int Open_Port = 0x60030014;
} // namespace dispid

enum class MemberKind { Method, Property };

struct MemberInfo {
    int dispId;
    std::string_view name;
    MemberKind kind;
    bool hidden; // not shown in property browsers
    std::string_view description;
};

inline constexpr std::array<MemberInfo, 10> kMembers{{
    {dispid::IdecWrite, "IdecWrite", MemberKind::Method, false, ""},
    {dispid::IdecRead, "IdecRead", MemberKind::Method, false, ""},
    {dispid::CommPort, "CommPort", MemberKind::Property, false, "Select CommPort for Communications"},
    {dispid::Beepenabled, "Beepenabled", MemberKind::Property, false,
     "Set Beep for communication Errors  On / Off"},
    {dispid::Settings, "Settings", MemberKind::Property, false,
     "Set the baud rate, parity, data bit, and stop bit parameters."},
    {dispid::OverTime, "OverTime", MemberKind::Property, false, ""},
    {dispid::Busy_Flag, "Busy_Flag", MemberKind::Property, true, ""},
    {dispid::ShowAboutBox, "ShowAboutBox", MemberKind::Method, false, "About this control."},
    {dispid::Caption, "Caption", MemberKind::Property, false,
     "Sets the text displayed in the Opennet picture"},
    {dispid::Open_Port, "Open_Port", MemberKind::Method, false, ""},
}};

// Events, by dispatch id.
namespace eventid {
inline constexpr int ReplyIdecBusy = 1;  // (Busy_Flag)
inline constexpr int ReplyIdecRead = 2;  // (User_REF, Device, DataType, PLC_DATA, Error_Desc)
inline constexpr int ReplyIdecWrite = 3; // (User_REF, Device, DataType, Error_Desc)
} // namespace eventid

struct EventInfo {
    int dispId;
    std::string_view name;
    int argumentCount;
};

inline constexpr std::array<EventInfo, 3> kEvents{{
    {eventid::ReplyIdecBusy, "ReplyIdecBusy", 1},
    {eventid::ReplyIdecRead, "ReplyIdecRead", 5},
    {eventid::ReplyIdecWrite, "ReplyIdecWrite", 4},
}};

// Result codes, the texts carried in Error_Desc.
namespace result {
inline constexpr const char* Success = "0";
inline constexpr const char* Busy = "10";
inline constexpr const char* DeviceOutOfRange = "11";
inline constexpr const char* OperandOutOfRange = "12";
inline constexpr const char* LenghtOutOfRange = "13";
inline constexpr const char* NotWritable = "14";
inline constexpr const char* WritePrepareError = "15";
inline constexpr const char* SendFailed = "16";
inline constexpr const char* BitValueNotBinary = "17";
inline constexpr const char* WriteUnrecognisedReply = "18";
inline constexpr const char* ReadUnrecognisedReply = "19";
inline constexpr const char* WriteError06 = "20";
inline constexpr const char* WriteError07 = "21";
inline constexpr const char* WriteError08 = "22";
inline constexpr const char* ReadError06 = "23";
inline constexpr const char* ReadError07 = "24";
inline constexpr const char* ReadError08 = "25";
inline constexpr const char* WriteBadBCC = "26";
inline constexpr const char* ReadBadBCC = "27";
inline constexpr const char* ReadPrepareError = "28";
inline constexpr const char* ReadTimeout = "29";
inline constexpr const char* WriteTimeout = "30";
} // namespace result

// PLC_DATA of every read event that does not carry values.
inline constexpr const char* kNoData = "   -1";

} // namespace varnok
