// The LV2 tests' host, built on lilv: loads a bundle, makes two instances of
// a plug-in and runs each in a thread of its own over the same sound file,
// in run() lengths that change from call to call, setting its template file
// by patch:Set (the plug-in's worker runs synchronously, after the run()
// that asked): instance 0 before its first run(), instance 1 halfway
// through the sound.  With STATE_DIR, instance 0's state is then saved there
// by lilv and a third instance, 2, restored from it runs the sound without
// being sent anything.  Prints every MIDI note-on of each instance,
// "INSTANCE FRAME NOTE VELOCITY CHANNEL", then for instance 1 "set 1 FRAME"
// (the frame from which the templates were in use) and "rate RATE"; fails
// if a run() overflowed the output.
//
//   pb-lv2-host BUNDLE_DIR PLUGIN_URI SOUND.wav [TEMPLATES [STATE_DIR]]
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>
#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The URID map, shared by both instances (any thread).
std::mutex map_lock;
std::vector<std::string> uris;
LV2_URID map_uri(LV2_URID_Map_Handle, const char *uri)
{
    std::lock_guard<std::mutex> g(map_lock);
    for (std::size_t i = 0; i < uris.size(); i++)
        if (uris[i] == uri) return LV2_URID(i + 1);
    uris.push_back(uri);
    return LV2_URID(uris.size());
}
LV2_URID_Map urid_map = {nullptr, map_uri};
const char *unmap_uri(LV2_URID_Unmap_Handle, LV2_URID urid)
{
    std::lock_guard<std::mutex> g(map_lock);
    return urid >= 1 && urid <= uris.size() ? uris[urid - 1].c_str() : nullptr;
}
LV2_URID_Unmap urid_unmap = {nullptr, unmap_uri};

struct Note {
    long long frame;
    int note, velocity, channel;
};

// A worker that runs the plug-in's work() after the run() that scheduled it.
struct SyncWorker {
    const LV2_Worker_Interface *iface = nullptr;
    LV2_Handle handle = nullptr;
    std::vector<std::vector<char>> jobs, replies;
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle h, uint32_t size, const void *data)
    {
        auto *w = static_cast<SyncWorker *>(h);
        w->jobs.emplace_back(static_cast<const char *>(data), static_cast<const char *>(data) + size);
        return LV2_WORKER_SUCCESS;
    }
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle h, uint32_t size, const void *data)
    {
        auto *w = static_cast<SyncWorker *>(h);
        w->replies.emplace_back(static_cast<const char *>(data), static_cast<const char *>(data) + size);
        return LV2_WORKER_SUCCESS;
    }
    // After run(): the jobs, then their replies (in the audio thread's place).
    void after_run()
    {
        while (!jobs.empty()) {
            auto todo = std::move(jobs);
            jobs.clear();
            for (auto &j : todo) iface->work(handle, respond, this, uint32_t(j.size()), j.data());
            auto done = std::move(replies);
            replies.clear();
            for (auto &r : done) iface->work_response(handle, uint32_t(r.size()), r.data());
        }
    }
};

constexpr uint32_t capacity = 16384;

// One instance with its ports' memory, made and connected in the main
// thread (lilv is not for several threads), run in a thread of its own.
struct Run {
    SyncWorker worker;
    LV2_Worker_Schedule schedule = {&worker, SyncWorker::schedule};
    LilvInstance *inst = nullptr;
    std::vector<float> values, audio = std::vector<float>(1024);
    alignas(8) uint8_t midi_buf[capacity], control_buf[capacity];
    std::vector<Note> notes;
    long long set_at = -1;  // frame from which the templates were in use
    std::string error;
};

bool make_instance(const LilvPlugin *plugin, double rate, Run &r)
{
    LV2_Feature map_f = {LV2_URID__map, &urid_map}, sched_f = {LV2_WORKER__schedule, &r.schedule};
    const LV2_Feature *features[] = {&map_f, &sched_f, nullptr};
    r.inst = lilv_plugin_instantiate(plugin, rate, features);
    if (!r.inst) {
        r.error = "instantiate failed";
        return false;
    }
    r.worker.handle = lilv_instance_get_handle(r.inst);
    r.worker.iface = static_cast<const LV2_Worker_Interface *>(
        lilv_instance_get_extension_data(r.inst, LV2_WORKER__interface));
    if (!r.worker.iface) {
        r.error = "no worker interface";
        return false;
    }
    const uint32_t nports = lilv_plugin_get_num_ports(plugin);
    r.values.resize(nports);
    lilv_plugin_get_port_ranges_float(plugin, nullptr, nullptr, r.values.data());
    for (uint32_t p = 0; p < nports; p++) {
        const LilvPort *port = lilv_plugin_get_port_by_index(plugin, p);
        const char *sym = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        if (!std::strcmp(sym, "in")) lilv_instance_connect_port(r.inst, p, r.audio.data());
        else if (!std::strcmp(sym, "midi_out")) lilv_instance_connect_port(r.inst, p, r.midi_buf);
        else if (!std::strcmp(sym, "control")) lilv_instance_connect_port(r.inst, p, r.control_buf);
        else lilv_instance_connect_port(r.inst, p, &r.values[p]);
    }
    lilv_instance_activate(r.inst);
    return true;
}

void run_instance(double rate, const std::vector<float> &sound, const std::string &templates,
                  int which, Run &out)
{
    LilvInstance *inst = out.inst;
    SyncWorker &worker = out.worker;
    std::vector<float> &audio = out.audio;
    uint8_t *midi_buf = out.midi_buf, *control_buf = out.control_buf;

    LV2_Atom_Forge forge;
    lv2_atom_forge_init(&forge, &urid_map);
    const LV2_URID midi_event = map_uri(nullptr, LV2_MIDI__MidiEvent);
    auto set_control = [&](bool with_templates) {
        lv2_atom_forge_set_buffer(&forge, control_buf, capacity);
        LV2_Atom_Forge_Frame seq;
        lv2_atom_forge_sequence_head(&forge, &seq, 0);
        if (with_templates) {
            LV2_Atom_Forge_Frame obj;
            lv2_atom_forge_frame_time(&forge, 0);
            lv2_atom_forge_object(&forge, &obj, 0, map_uri(nullptr, LV2_PATCH__Set));
            lv2_atom_forge_key(&forge, map_uri(nullptr, LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, map_uri(nullptr, "urn:patchbay:lv2:dudi#templates"));
            lv2_atom_forge_key(&forge, map_uri(nullptr, LV2_PATCH__value));
            lv2_atom_forge_path(&forge, templates.c_str(), uint32_t(templates.size()));
            lv2_atom_forge_pop(&forge, &obj);
        }
        lv2_atom_forge_pop(&forge, &seq);
    };

    // Lengths that do not divide the detector's block, and some that do;
    // the second instance walks them in another order.  The sound, then a
    // second of silence so that the last attack comes out.
    const uint32_t lengths[] = {37, 64, 100, 256, 1, 512, 1000, 63};
    const std::size_t total = sound.size() + std::size_t(rate);
    std::size_t pos = 0;
    bool set = templates.empty();
    for (int k = 0; pos < total; k++) {
        uint32_t n = lengths[std::size_t(which == 0 ? k : k * 5 + 3) % 8];
        n = uint32_t(std::min<std::size_t>(n, total - pos));
        for (uint32_t i = 0; i < n; i++) audio[i] = pos + i < sound.size() ? sound[pos + i] : 0.0f;
        const bool now = !set && (which == 0 || pos >= sound.size() / 2);
        set_control(now);
        if (now) {
            set = true;
            out.set_at = (long long)(pos + n);  // the reply comes after this run()
        }
        auto *seq = reinterpret_cast<LV2_Atom_Sequence *>(midi_buf);
        seq->atom.type = 0;
        seq->atom.size = capacity - sizeof(LV2_Atom);
        lilv_instance_run(inst, n);
        worker.after_run();
        if (seq->atom.size > capacity - sizeof(LV2_Atom)) {
            out.error = "output overflow";
            break;
        }
        LV2_ATOM_SEQUENCE_FOREACH(seq, ev)
        {
            if (ev->body.type != midi_event || ev->body.size != 3) continue;
            const auto *b = static_cast<const uint8_t *>(LV2_ATOM_BODY_CONST(&ev->body));
            if ((b[0] & 0xf0) == 0x90 && b[2] > 0)
                out.notes.push_back({(long long)(pos + std::size_t(ev->time.frames)), b[1], b[2],
                                     (b[0] & 0x0f) + 1});
        }
        pos += n;
    }
    lilv_instance_deactivate(inst);
}

}  // namespace

// The control ports' values, for lilv's state.
const void *port_value(const char *symbol, void *user, uint32_t *size, uint32_t *type)
{
    auto &ports = *static_cast<std::vector<std::pair<std::string, float *>> *>(user);
    for (auto &p : ports)
        if (p.first == symbol) {
            *size = sizeof(float);
            *type = map_uri(nullptr, LV2_ATOM__Float);
            return p.second;
        }
    *size = *type = 0;
    return nullptr;
}

void set_port_value(const char *symbol, void *user, const void *value, uint32_t size, uint32_t type)
{
    auto &ports = *static_cast<std::vector<std::pair<std::string, float *>> *>(user);
    for (auto &p : ports)
        if (p.first == symbol && size == sizeof(float) && type == map_uri(nullptr, LV2_ATOM__Float))
            std::memcpy(p.second, value, sizeof(float));
}

std::vector<std::pair<std::string, float *>> control_ports(const LilvPlugin *plugin, Run &r)
{
    std::vector<std::pair<std::string, float *>> ports;
    for (uint32_t p = 0; p < lilv_plugin_get_num_ports(plugin); p++) {
        const LilvPort *port = lilv_plugin_get_port_by_index(plugin, p);
        std::string sym = lilv_node_as_string(lilv_port_get_symbol(plugin, port));
        if (sym != "in" && sym != "midi_out" && sym != "control") ports.emplace_back(sym, &r.values[p]);
    }
    return ports;
}

// Instance `from`'s state saved by lilv into dir, and instance `to` made
// and restored from the saved file.
bool save_and_restore(LilvWorld *world, const LilvPlugin *plugin, double rate, Run &from,
                      const std::string &dir, Run &to)
{
    LV2_Feature map_f = {LV2_URID__map, &urid_map}, unmap_f = {LV2_URID__unmap, &urid_unmap};
    const LV2_Feature *features[] = {&map_f, &unmap_f, nullptr};
    auto from_ports = control_ports(plugin, from);
    LilvState *state = lilv_state_new_from_instance(
        plugin, from.inst, &urid_map, nullptr, dir.c_str(), dir.c_str(), dir.c_str(), port_value,
        &from_ports, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features);
    if (!state ||
        lilv_state_save(world, &urid_map, &urid_unmap, state, nullptr, dir.c_str(), "state.ttl")) {
        to.error = "saving the state failed";
        if (state) lilv_state_free(state);
        return false;
    }
    lilv_state_free(state);
    LilvState *loaded = lilv_state_new_from_file(world, &urid_map, nullptr, (dir + "/state.ttl").c_str());
    if (!loaded || !make_instance(plugin, rate, to)) {
        if (to.error.empty()) to.error = "the saved state cannot be read";
        if (loaded) lilv_state_free(loaded);
        return false;
    }
    auto to_ports = control_ports(plugin, to);
    lilv_state_restore(loaded, to.inst, set_port_value, &to_ports, 0, features);
    lilv_state_free(loaded);
    return true;
}

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: pb-lv2-host BUNDLE_DIR PLUGIN_URI SOUND.wav [TEMPLATES [STATE_DIR]]\n");
        return 2;
    }
    std::string bundle = argv[1];
    if (bundle.back() != '/') bundle += '/';
    LilvWorld *world = lilv_world_new();
    LilvNode *bundle_uri = lilv_new_file_uri(world, nullptr, bundle.c_str());
    lilv_world_load_bundle(world, bundle_uri);
    LilvNode *uri = lilv_new_uri(world, argv[2]);
    const LilvPlugin *plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), uri);
    if (!plugin) {
        std::fprintf(stderr, "pb-lv2-host: no plug-in %s in %s\n", argv[2], bundle.c_str());
        return 1;
    }
    SF_INFO info{};
    SNDFILE *f = sf_open(argv[3], SFM_READ, &info);
    if (!f) {
        std::fprintf(stderr, "pb-lv2-host: cannot open %s\n", argv[3]);
        return 1;
    }
    std::vector<float> all(std::size_t(info.frames) * std::size_t(info.channels));
    sf_readf_float(f, all.data(), info.frames);
    sf_close(f);
    std::vector<float> sound(std::size_t(info.frames));
    for (std::size_t i = 0; i < sound.size(); i++) sound[i] = all[i * std::size_t(info.channels)];
    const std::string templates = argc > 4 ? argv[4] : "";
    const std::string state_dir = argc > 5 ? argv[5] : "";

    static Run runs[3];
    const double rate = double(info.samplerate);
    for (int i = 0; i < 2; i++)
        if (!make_instance(plugin, rate, runs[i])) {
            std::fprintf(stderr, "pb-lv2-host: %s\n", runs[i].error.c_str());
            return 1;
        }
    // A rate that would size every window as nothing is refused (asked
    // while instances live, so that the library is not loaded afresh).
    for (double odd : {0.0, -44100.0, double(NAN), 2e7}) {
        static Run probe;
        if (make_instance(plugin, odd, probe)) {
            std::fprintf(stderr, "pb-lv2-host: instantiated at a rate of %g Hz\n", odd);
            return 1;
        }
    }
    std::thread a(run_instance, rate, std::cref(sound), std::cref(templates), 0, std::ref(runs[0]));
    std::thread b(run_instance, rate, std::cref(sound), std::cref(templates), 1, std::ref(runs[1]));
    a.join();
    b.join();
    const int nruns = state_dir.empty() ? 2 : 3;
    if (nruns == 3 && save_and_restore(world, plugin, rate, runs[0], state_dir, runs[2]))
        run_instance(rate, sound, "", 2, runs[2]);
    int status = 0;
    for (int i = 0; i < nruns; i++) {
        if (runs[i].inst) lilv_instance_free(runs[i].inst);
        if (!runs[i].error.empty()) {
            std::fprintf(stderr, "pb-lv2-host: instance %d: %s\n", i, runs[i].error.c_str());
            status = 1;
        }
        for (auto &n : runs[i].notes)
            std::printf("%d %lld %d %d %d\n", i, n.frame, n.note, n.velocity, n.channel);
    }
    std::printf("set 1 %lld\nrate %d\n", runs[1].set_at, info.samplerate);
    lilv_node_free(uri);
    lilv_node_free(bundle_uri);
    lilv_world_free(world);
    return status;
}
