// pb-vamp-rdf FILE: writes the RDF description of patchbay.so (the Vamp
// plug-in ontology, Turtle), from the plug-ins' own descriptors so that it
// cannot drift from them.
#include "onsets_plugin.hpp"
#include "peaks_plugin.hpp"

#include "common/safe_write.hpp"

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Makes a Turtle string literal, with a backslash put before each quote and backslash: a\b is
// written as "a\\b". Line breaks are not escaped, so the descriptors' texts must stay on one line.
std::string quoted(const std::string &s)
{
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// Stream formatting gives up to six significant digits without trailing zeros: 0.1 is written as
// 0.1, where std::to_string would give 0.100000, and 44100 stays 44100.
std::string number(float v)
{
    std::ostringstream os;
    os << v;
    return os.str();
}

// Writes the plug-in's own statement, which refers to its parameters and outputs by name, then a
// statement for each of them. The names are put together the same way in both places, from base,
// "_param_" or "_output_" and the identifier; if one place changes alone, the references point at
// nothing. In Turtle a semicolon continues the subject and a full stop ends it, which settles the
// order of the lines.
void describe(std::ostream &out, Vamp::Plugin &p)
{
    const std::string id = p.getIdentifier(), base = "plugbase:" + id;
    out << base << " a vamp:Plugin ;\n"
        << "    dc:title " << quoted(p.getName()) << " ;\n"
        << "    vamp:name " << quoted(p.getName()) << " ;\n"
        << "    dc:description " << quoted(p.getDescription()) << " ;\n"
        << "    foaf:maker :maker ;\n"
        << "    dc:rights " << quoted(p.getCopyright()) << " ;\n"
        << "    vamp:identifier " << quoted(id) << " ;\n"
        << "    vamp:vamp_API_version vamp:api_version_" << p.getVampApiVersion() << " ;\n"
        << "    owl:versionInfo " << quoted(std::to_string(p.getPluginVersion())) << " ;\n"
        << "    vamp:input_domain "
        << (p.getInputDomain() == Vamp::Plugin::TimeDomain ? "vamp:TimeDomain" : "vamp:FrequencyDomain")
        << " ;\n";
    for (auto &d : p.getParameterDescriptors())
        out << "    vamp:parameter " << base << "_param_" << d.identifier << " ;\n";
    auto outputs = p.getOutputDescriptors();
    // The last output closes the plug-in's statement with the full stop, so outputs come after the
    // parameters and a plug-in needs at least one of them.
    for (std::size_t i = 0; i < outputs.size(); i++)
        out << "    vamp:output " << base << "_output_" << outputs[i].identifier
            << (i + 1 < outputs.size() ? " ;\n" : " .\n");
    out << "\n";
    for (auto &d : p.getParameterDescriptors()) {
        out << base << "_param_" << d.identifier << " a "
            << (d.isQuantized ? "vamp:QuantizedParameter" : "vamp:Parameter") << " ;\n"
            << "    vamp:identifier " << quoted(d.identifier) << " ;\n"
            << "    dc:title " << quoted(d.name) << " ;\n"
            << "    dc:format " << quoted(d.unit) << " ;\n"
            << "    vamp:min_value " << number(d.minValue) << " ;\n"
            << "    vamp:max_value " << number(d.maxValue) << " ;\n";
        // Optional lines stand in the middle of the statement. The default value, which is written
        // for every parameter, comes last and carries the full stop.
        if (d.isQuantized) out << "    vamp:quantize_step " << number(d.quantizeStep) << " ;\n";
        if (!d.valueNames.empty()) {
            out << "    vamp:value_names (";
            for (auto &n : d.valueNames) out << " " << quoted(n);
            out << " ) ;\n";
        }
        out << "    vamp:default_value " << number(d.defaultValue) << " .\n\n";
    }
    for (auto &o : outputs) {
        // Dense outputs have values at a regular spacing, sparse ones only where something was
        // found. Here the detector's growth is dense, while onsets, spectra and peaks are sparse.
        const bool dense = o.sampleType == Vamp::Plugin::OutputDescriptor::OneSamplePerStep ||
                           o.sampleType == Vamp::Plugin::OutputDescriptor::FixedSampleRate;
        out << base << "_output_" << o.identifier << " a "
            << (dense ? "vamp:DenseOutput" : "vamp:SparseOutput") << " ;\n"
            << "    vamp:identifier " << quoted(o.identifier) << " ;\n"
            << "    dc:title " << quoted(o.name) << " ;\n"
            << "    dc:description " << quoted(o.description) << " ;\n"
            << "    vamp:fixed_bin_count \"" << (o.hasFixedBinCount ? "true" : "false") << "\" ;\n"
            << "    vamp:unit " << quoted(o.unit) << " ;\n"
            << "    vamp:bin_count " << o.binCount << " ;\n";
        if (!o.binNames.empty()) {
            out << "    vamp:bin_names (";
            for (auto &n : o.binNames) out << " " << quoted(n);
            out << " ) ;\n";
        }
        out << "    vamp:sample_type "
            << (o.sampleType == Vamp::Plugin::OutputDescriptor::VariableSampleRate
                    ? "vamp:VariableSampleRate"
                    : dense && o.sampleType == Vamp::Plugin::OutputDescriptor::FixedSampleRate
                          ? "vamp:FixedSampleRate"
                          : "vamp:OneSamplePerStep")
            << " ;\n";
        // These two matches are on the identifiers set in OnsetsPlugin::getOutputDescriptors();
        // renaming an output there would silently drop its line here.
        if (o.identifier == "onsets") out << "    vamp:computes_event_type af:Onset ;\n";
        if (o.identifier == "detection")
            out << "    vamp:computes_signal_type af:OnsetDetectionFunction ;\n";
        // Written for every output and therefore last, as it ends the statement. For outputs of
        // variable rate this is the input rate; for the growth it is that rate divided by the hop.
        out << "    vamp:sample_rate " << number(o.sampleRate) << " .\n\n";
    }
}

}  // namespace

// Gathers the whole text in memory and turns to the file only at the end. Exit status is 2 for
// wrong usage, 1 when the file cannot be written and 0 on success.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pb-vamp-rdf FILE\n");
        return 2;
    }
    std::ostringstream out;
    // The library's entry names its plug-ins by hand. These names must equal "plugbase:" plus each
    // getIdentifier(), which is what describe() writes, and a new plug-in needs a line here as
    // well as a call below.
    out << "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
           "@prefix xsd: <http://www.w3.org/2001/XMLSchema#> .\n"
           "@prefix vamp: <http://purl.org/ontology/vamp/> .\n"
           "@prefix plugbase: <http://vamp-plugins.org/rdf/plugins/patchbay#> .\n"
           "@prefix owl: <http://www.w3.org/2002/07/owl#> .\n"
           "@prefix dc: <http://purl.org/dc/elements/1.1/> .\n"
           "@prefix af: <http://purl.org/ontology/af/> .\n"
           "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
           "@prefix : <#> .\n\n"
           ":maker a foaf:Agent ;\n    foaf:name \"patchbay\" .\n\n"
           "plugbase:library a vamp:PluginLibrary ;\n"
           "    vamp:identifier \"patchbay\" ;\n"
           "    foaf:maker :maker ;\n"
           "    vamp:available_plugin plugbase:onsets ;\n"
           "    vamp:available_plugin plugbase:peaks .\n\n";
    // Output descriptors at 44.1 kHz: the rates listed are for that rate.
    pbvamp::OnsetsPlugin onsets(44100);
    pbvamp::PeaksPlugin peaks(44100);
    // Neither plug-in has been initialised, so the descriptors are those of the default parameters
    // and, for onsets, of one channel; the bins listed for the spectra follow from that.
    describe(out, onsets);
    describe(out, peaks);
    if (std::string err; !pbfile::write_file(argv[1], out.str(), err)) {
        std::fprintf(stderr, "pb-vamp-rdf: cannot write %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    return 0;
}
