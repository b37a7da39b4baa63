/*
 * Holds the help text as two constant tables, commands and payloads, and prints them between
 * blocks of fixed text. The printer walks each table in order, so a new entry shows up in the help
 * without a change to the printing code, while options and joystick lines are prose to be edited
 * by hand. The tables are visible to other sources because the header declares them extern;
 * without that include, const at namespace scope would keep them local.
 */
#include "controller/tool/ToolHelp.h"

namespace vesk::controller {

// The size is part of the type and is repeated in the header, so adding a command means changing
// both. An entry too many does not compile, but one too few leaves a last element of empty
// strings, which would be printed as a blank command. The examples build on each other: pair
// registers "my-laptop", and connect then uses that same id. The escaped quotes round My Laptop
// are printed, so that a shell passes the name as one argument.
const std::array<ToolCommandHelp, 4> toolCommands = {{
    {"pair HOST PORT CODE DEVICE-ID [DEVICE-NAME]",
     "Pairs as a new device with the six-digit code the host shows, keeps the device's key and the host, "
     "then stays connected like connect; payloads read before the host accepted the pairing are sent once it has.",
     "vesk-nimbo-controller pair 192.168.1.20 50123 123456 my-laptop \"My Laptop\""},
    {"connect [HOST PORT] DEVICE-ID",
     "Connects again as a paired device and says hello for it. Without HOST PORT it goes where it last reached "
     "the active host; when the host is not there any more it looks the host up by DNS-SD (which needs avahi-daemon "
     "on both computers). A host started with --bind ADDRESS:PORT stays where it was across restarts.",
     "vesk-nimbo-controller connect my-laptop"},
    {"hosts", "Prints the paired hosts as one JSON line, with the address and port each was last reached at.",
     "vesk-nimbo-controller hosts"},
    {"forget HOST-ID", "Removes a paired host and prints what remains.", "vesk-nimbo-controller forget 0F8FAD5B-D9CB-469F-A165-70867728950E"},
}};

// The type is no unique key: clientAction stands here four times, for a press, a dial, a select
// and a resource, so a search by type would find only the first. Neighbouring literals are joined
// with nothing between them, which lets a long example span source lines and still be the single
// line that standard input expects. The comma after each field matters, since without it two
// fields would merge and the last would be left empty. An answer of "none" also covers
// clientAssetRequest, whose summary says a reply may come, so it does not promise silence.
const std::array<ToolPayloadHelp, 11> toolPayloads = {{
    {"ping", "Asks whether the host is there.", R"({"type":"ping","body":"6F9619FF-8B86-D011-B42D-00C04FC964FF"})",
     "pong"},
    {"hello", "Says who this controller is; connect sends one by itself. The host answers with its own.",
     R"({"type":"hello","body":{"deviceID":"my-laptop","deviceName":"My Laptop","capabilities":[],)"
     R"("protocolSupport":{"minimumMajor":34,"maximumMajor":34}}})",
     "hello"},
    {"clientCatalogRequest", "Asks for the clients the host offers (their manifests).",
     R"({"type":"clientCatalogRequest"})", "clientCatalog"},
    {"clientRefresh", "Asks a client for its current state.", R"({"type":"clientRefresh","body":"mac"})",
     "clientState"},
    {"clientAction", "Runs a behaviour of a client (here the Mac client's Return key).",
     R"({"type":"clientAction","body":{"clientID":"mac","behaviorID":"mac.return","interaction":{"type":"press"}}})",
     "clientActionResult"},
    {"clientAction", "Turns a dial by \"delta\" steps (here the Mac's volume, one step up; a negative delta turns "
                     "it down).",
     R"({"type":"clientAction","body":{"clientID":"mac","behaviorID":"mac.systemVolume",)"
     R"("interaction":{"type":"dial","delta":1}}})",
     "clientActionResult"},
    {"clientAction", "Chooses one of a behaviour's options by its \"optionID\" (here Keep Awake for 900 seconds; "
                     "\"0\" turns it off). A state's \"behaviorStates\" lists each behaviour's options.",
     R"({"type":"clientAction","body":{"clientID":"mac","behaviorID":"mac.keepAwake",)"
     R"("interaction":{"type":"select","optionID":"900"}}})",
     "clientActionResult"},
    {"clientAction", "Opens a resource by its \"targetID\": for the Mac client an application, by the id its state's "
                     "\"resources\" give it (a desktop entry's file name).",
     R"({"type":"clientAction","body":{"clientID":"mac","behaviorID":"resource.open",)"
     R"("targetID":"org.gnome.Calculator.desktop","interaction":{"type":"press"}}})",
     "clientActionResult"},
    {"clientRealtime", "Streams joystick input to a client; never answered.",
     R"({"type":"clientRealtime","body":{"clientID":"mac","behaviorID":"mac.joystick.pointer",)"
     R"("interaction":{"type":"joystickRelease"}}})",
     "none"},
    {"clientAssetRequest", "Asks for an asset by the token a state gave (an icon); answered only when the client has it.",
     R"({"type":"clientAssetRequest","body":{"clientID":"mac","token":"icon-token-from-a-state"}})", "none"},
    {"dictationAction", "Starts, stops or cancels dictation (here: cancel).",
     R"({"type":"dictationAction","body":{"cancel":{}}})", "dictationActionResult"},
}};

// Writes to a stream the caller has opened, and leaves it open. The fixed blocks go through fputs,
// where a percent sign would be plain text; only the table rows use a format.
void printToolHelp(std::FILE *out) {
  std::fputs("vesk-nimbo-controller: a controller on the command line, for trying a host.\n\ncommands:\n", out);
  // A string_view need not end in a null character, so each field is printed as a length and a
  // pointer, in that order. The cast is needed because the precision of %.*s is read as an int,
  // while size() is wider on common platforms. For "hosts" the length is 5 and exactly five
  // characters are printed.
  for (const auto &command : toolCommands)
    std::fprintf(out, "  %.*s\n      %.*s\n      example: %.*s\n", static_cast<int>(command.usage.size()),
                 command.usage.data(), static_cast<int>(command.summary.size()), command.summary.data(),
                 static_cast<int>(command.example.size()), command.example.data());
  // This block ends in a colon that introduces the payload rows, and the block after them goes on
  // with "or a joystick line", so the three pieces read as one text only in this order.
  std::fputs("\noptions (before the command):\n"
             "  --store FOLDER        where keys and controller.json are kept (default: this user's\n"
             "                        \"VESK Nimbo Controller/Credentials\" in the data home)\n"
             "  --joystick-mode commands|pointer|scroll   stores the agent clients' joystick mode\n"
             "  --client ID           the client the joystick lines play (default codex)\n"
             "  --radius R            the joystick knob's radius in points (default 60)\n"
             "  --help                this text\n"
             "\nWhile connected, each line of standard input is sent; every envelope that comes back is\n"
             "printed as one JSON line. When standard input ends, the tool ends once the host has answered\n"
             "the actions and pings sent (at most 15 s later). A line is a payload, {\"type\": ..., \"body\": ...}:\n",
             out);
  // Each row needs four length and pointer pairs to match its format. The ping entry comes out as
  // "ping: Asks whether the host is there.", then its JSON line, then "answer: pong".
  for (const auto &payload : toolPayloads)
    std::fprintf(out, "  %.*s: %.*s\n    %.*s\n    answer: %.*s\n", static_cast<int>(payload.type.size()),
                 payload.type.data(), static_cast<int>(payload.summary.size()), payload.summary.data(),
                 static_cast<int>(payload.example.size()), payload.example.data(),
                 static_cast<int>(payload.answer.size()), payload.answer.data());
  // The limits and sizes named here are literal text and do not follow the code that applies them.
  // The sample touch 30 -10 lies about 31.6 points from the centre, inside the default radius of
  // 60.
  std::fputs("or a joystick line, shaped as a controller shapes it (each send is printed on standard error):\n"
             "  touch DX DY   a touch DX, DY points from the knob's centre, e.g. touch 30 -10\n"
             "  lift          the finger lifted\n"
             "\nThe behaviour ids a clientAction names (the Mac's: \"mac.return\", \"mac.systemVolume\",\n"
             "\"mac.keepAwake\", ...) are listed in the answer to clientCatalogRequest, under each client's\n"
             "\"behaviors\".\n"
             "\nA line is held whole until it is sent: one near the 40 MiB a frame carries costs the tool about\n"
             "250 MB of memory while it is decoded and sent. A longer line could never be sent: it is dropped\n"
             "as soon as it passes 40 MiB, said on standard error with its length, and the next line is read.\n",
             out);
}

} // namespace vesk::controller
