// quorvel-describe OUTDIR: writes the editors' descriptions of the frei0r filter and mixer
// under OUTDIR/share, as `cmake --install` puts them under a prefix:
//   kdenlive/effects/quorvel.xml                 the filter, as a Kdenlive effect
//   kdenlive/transitions/quorvel_transition.xml  the mixer, as a Kdenlive composition
//   shotcut/qml/filters/quorvel/meta.qml, ui.qml the filter, as a Shotcut video filter
// Every control is a field of the configuration window, in the window's units and range, with
// its default and label, all read from the table of settings and the frei0r modules' mapping
// (a parameter is the window's value over its factor). Shotcut lists no transitions of its own
// folders, so the mixer has no Shotcut description.
//
// Both editors get the effect's time from MLT's animation of the `frame` parameter
// (0=0;10000000=1, the filter's frame number whatever the frame rate) and the transition's
// progress from the animation 0=0;-1=1 (0 at its first frame, 1 at its last, whatever its
// length). Neither description sets MLT's `threads` property: with it MLT would cut each frame
// into slices, one instance each, and pixels could no longer cross from one slice to another.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "effect/settings_table.h"
#include "frei0r/parameters.h"
#include "frei0r/transition_frame.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kFilterLabel = "Quorvel disintegration";
constexpr const char* kTransitionLabel = "Quorvel transition";
constexpr const char* kFrameAnimation = "0=0;10000000=1";
constexpr const char* kProgressAnimation = "0=0;-1=1";

// A number as both editors read it: decimal point, no exponent, the fewest decimals that give
// the double back (every number written here has at most a few).
std::string Number(double v)
{
    char text[64];
    for (int decimals = 0; decimals <= 20; ++decimals) {
        std::snprintf(text, sizeof text, "%.*f", decimals, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

std::string Xml(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// A QML string literal.
std::string Qml(const std::string& text)
{
    std::string out = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// The row of the settings table behind the filter's parameter `index` (TriggerX to AccelY).
const SettingInfo& SettingOfParameter(int index)
{
    return kSettings[static_cast<int>(SettingId::TriggerX) + (index - qvfrei0r::TriggerX)];
}

std::string UnitSuffix(const SettingInfo& s)
{
    std::string suffix;
    if (*s.unit != '\0') suffix.append(" ").append(s.unit);
    return suffix;
}

// A Kdenlive control of the filter's parameter `index`, named `name` (the parameter's index in
// the module described: the name Kdenlive's own controls use, so that projects made without a
// description stay editable). Kdenlive's min, max and shown value are the window's; default is
// the parameter (MLT's value), which Kdenlive multiplies by the factor to show it.
std::string KdenliveNumber(int index, int name)
{
    const SettingInfo& s = SettingOfParameter(index);
    const double factor = qvfrei0r::ParameterFactor(index);
    const qvfrei0r::ParameterValues defaults = qvfrei0r::DefaultParameterValues();
    std::string xml = "    <parameter type=\"constant\" name=\"" + std::to_string(name) + "\" default=\"" +
                      Number(defaults.number[index]) + "\" min=\"" + Number(s.min_value()) + "\" max=\"" +
                      Number(s.max_value()) + "\" factor=\"" + Number(factor) + "\" decimals=\"" +
                      std::to_string(s.decimals()) + "\" suffix=\"" + Xml(UnitSuffix(s)) + "\">\n";
    xml += "        <name>" + Xml(s.label) + "</name>\n";
    xml += "        <comment>" + Xml(s.description) + "</comment>\n";
    return xml + "    </parameter>\n";
}

std::string KdenliveFixed(int name, const char* value)
{
    return "    <parameter type=\"fixed\" name=\"" + std::to_string(name) + "\" default=\"" + value +
           "\" value=\"" + value + "\"/>\n";
}

std::string KdenliveEffect()
{
    std::string xml =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n"
        "<effect LC_NUMERIC=\"C\" tag=\"frei0r.quorvel\" id=\"frei0r.quorvel\" type=\"video\">\n";
    xml += std::string("    <name>") + kFilterLabel + "</name>\n";
    xml += "    <description>The picture breaks apart pixel by pixel from a trigger point, each pixel flying "
           "off "
           "on its own path; the background colour shows where no pixel lands. The effect's time counts "
           "frames of the clip's source: after trimming the clip's start, set Start frame to the first "
           "frame shown.</description>\n";
    xml += "    <author>Quorvel</author>\n";
    xml += std::string("    <parameter type=\"color\" name=\"0\" default=\"0x000000ff\">\n        <name>") +
           Xml(kBackgroundColour.label) + "</name>\n    </parameter>\n";
    for (int index = qvfrei0r::TriggerX; index <= qvfrei0r::AccelY; ++index)
        xml += KdenliveNumber(index, index);
    xml += "    <parameter type=\"constant\" name=\"" + std::to_string(qvfrei0r::StartFrame) +
           "\" default=\"0\" min=\"0\" max=\"1000000\" factor=\"" +
           Number(qvfrei0r::ParameterFactor(qvfrei0r::StartFrame)) +
           "\" decimals=\"0\">\n        <name>Start frame</name>\n"
           "        <comment>frame of the clip's source at which the effect starts</comment>\n"
           "    </parameter>\n";
    xml += KdenliveFixed(qvfrei0r::Frame, kFrameAnimation);
    return xml + "</effect>\n";
}

std::string KdenliveTransition()
{
    std::string xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE kpartgui>\n"
                      "<transition LC_NUMERIC=\"C\" tag=\"frei0r.quorvel_transition\" "
                      "id=\"frei0r.quorvel_transition\">\n";
    xml += std::string("    <name>") + kTransitionLabel + "</name>\n";
    xml += "    <description>The lower track's picture breaks apart pixel by pixel from a trigger point onto "
           "the upper track's, over the composition's length.</description>\n";
    xml += "    <author>Quorvel</author>\n";
    for (int m = qvfrei0r::MixerTriggerX; m <= qvfrei0r::MixerAccelY; ++m)
        xml += KdenliveNumber(qvfrei0r::FilterParameterOfMixer(m), m);
    xml += KdenliveFixed(qvfrei0r::MixerProgress, kProgressAnimation);
    return xml + "</transition>\n";
}

std::string ShotcutMeta()
{
    std::string qml = "import QtQuick 2.0\nimport org.shotcut.qml 1.0\n\nMetadata {\n"
                      "    type: Metadata.Filter\n";
    qml += std::string("    name: ") + Qml(kFilterLabel) + "\n";
    qml += "    keywords: 'disintegration pixels break apart particles quorvel'\n"
           "    objectName: 'quorvel'\n"
           "    mlt_service: 'frei0r.quorvel'\n"
           "    qml: 'ui.qml'\n"
           "}\n";
    return qml;
}

// The QML id of the control of the filter's parameter `index`.
std::string ControlId(int index)
{
    std::string id = "p";
    id += std::to_string(index);
    return id;
}

// Shotcut's controls: one SliderSpinner a field, in the window's units; the filter's parameters
// are the values over their factors. On every opening the frame animation and the profile's
// frame rate are set (a project made elsewhere may lack them); on the first, the defaults.
std::string ShotcutUi()
{
    const qvfrei0r::ParameterValues defaults = qvfrei0r::DefaultParameterValues();
    std::string qml = "import QtQuick 2.12\nimport QtQuick.Controls 2.12\nimport QtQuick.Layouts 1.12\n"
                      "import Shotcut.Controls 1.0 as Shotcut\n\n"
                      "Item {\n    width: 350\n    height: 330\n"
                      "    property bool blockUpdate: true\n\n";
    qml += "    function setControls() {\n        blockUpdate = true;\n";
    qml += "        colour.value = filter.get('0');\n";
    // The window's positions, as the module rounds them: 0.0006 × 10000 is 5.999999999999999
    // in doubles, which a control of two decimals would cut to 5.99.
    for (int index = qvfrei0r::TriggerX; index <= qvfrei0r::AccelY; ++index) {
        const std::string scale = std::to_string(SettingOfParameter(index).scale);
        qml += "        " + ControlId(index) + ".value = Math.round(filter.getDouble('" +
               std::to_string(index) + "') * " +
               Number(qvfrei0r::ParameterFactor(index) * SettingOfParameter(index).scale) + ") / " + scale +
               ";\n";
    }
    qml += "        blockUpdate = false;\n    }\n\n";
    qml += "    Component.onCompleted: {\n";
    qml += std::string("        filter.set('") + std::to_string(qvfrei0r::Frame) + "', '" + kFrameAnimation +
           "');\n";
    qml += "        filter.set('" + std::to_string(qvfrei0r::FrameRate) + "', profile.fps / " +
           Number(qvfrei0r::ParameterFactor(qvfrei0r::FrameRate)) + ");\n";
    qml += "        if (filter.isNew) {\n";
    qml += "            filter.set('0', '#000000');\n";
    for (int index = qvfrei0r::TriggerX; index <= qvfrei0r::AccelY; ++index)
        qml += "            filter.set('" + std::to_string(index) + "', " + Number(defaults.number[index]) +
               ");\n";
    qml += "        }\n        setControls();\n    }\n\n";
    qml +=
        "    GridLayout {\n        anchors.fill: parent\n        anchors.margins: 8\n        columns: 3\n\n";
    qml += "        Label {\n            text: " + Qml(kBackgroundColour.label) +
           "\n            Layout.alignment: Qt.AlignRight\n        }\n"
           "        Shotcut.ColorPicker {\n            id: colour\n"
           "            onValueChanged: if (!blockUpdate) filter.set('0', '' + value)\n        }\n"
           "        Shotcut.UndoButton {\n            onClicked: colour.value = '#000000'\n        }\n\n";
    for (int index = qvfrei0r::TriggerX; index <= qvfrei0r::AccelY; ++index) {
        const SettingInfo& s = SettingOfParameter(index);
        const std::string id = ControlId(index);
        const std::string factor = Number(qvfrei0r::ParameterFactor(index));
        qml += "        Label {\n            text: " + Qml(s.label) +
               "\n            Layout.alignment: Qt.AlignRight\n        }\n";
        qml += "        Shotcut.SliderSpinner {\n            id: " + id + "\n";
        qml += "            minimumValue: " + Number(s.min_value()) + "\n";
        qml += "            maximumValue: " + Number(s.max_value()) + "\n";
        qml += "            stepSize: " + Number(s.step()) + "\n";
        qml += "            decimals: " + std::to_string(s.decimals()) + "\n";
        qml += "            suffix: " + Qml(UnitSuffix(s)) + "\n";
        qml += "            onValueChanged: if (!blockUpdate) filter.set('" + std::to_string(index) +
               "', value / " + factor + ")\n";
        qml += "        }\n";
        qml += "        Shotcut.UndoButton {\n            onClicked: " + id +
               ".value = " + Number(s.default_value) + "\n        }\n\n";
    }
    qml += "        Item {\n            Layout.fillHeight: true\n        }\n    }\n}\n";
    return qml;
}

bool Write(const fs::path& path, const std::string& text)
{
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        std::fprintf(stderr, "quorvel-describe: cannot write %s\n", path.string().c_str());
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: quorvel-describe OUTDIR\n");
        return 2;
    }
    const fs::path share = fs::path(argv[1]) / "share";
    bool ok = Write(share / "kdenlive/effects/quorvel.xml", KdenliveEffect());
    ok = Write(share / "kdenlive/transitions/quorvel_transition.xml", KdenliveTransition()) && ok;
    ok = Write(share / "shotcut/qml/filters/quorvel/meta.qml", ShotcutMeta()) && ok;
    ok = Write(share / "shotcut/qml/filters/quorvel/ui.qml", ShotcutUi()) && ok;
    return ok ? 0 : 1;
}
