// patchbay-dudi.lv2: dudi~ as an LV2 plug-in.  One audio input, MIDI notes
// out (an atom sequence), controls for the thresholds, the mask, the
// minimum velocity, the MIDI mapping, and a template file parameter set
// with patch:Set.  Each instance runs the onset pipeline of `patchbay
// onsets` (LiveSession: its own runtime with dudi~ in it made from the
// command's settings, then the second stage and the classify stage's
// templates), fed in the blocks `onsets` analyses in (64 samples, or the
// detector's hop when that is shorter) whatever the host's run() lengths,
// so that its notes are those of `onsets --format midi`.  run() is
// real-time safe; a template file is read into a template store in the
// host's worker thread, and work_response() hands it to the classify stage
// while detection goes on.
#include "pipeline/live_session.hpp"
#include "pipeline/note_map.hpp"
#include "pipeline/note_scheduler.hpp"
#include "pipeline/sound_stream.hpp"

#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const char *plugin_uri = "urn:patchbay:lv2:dudi";
constexpr const char *templates_uri = "urn:patchbay:lv2:dudi#templates";
constexpr int max_block = 64;
constexpr int nnotes = 9;

// Port indices, as in dudi.ttl.
enum Port {
    p_in, p_midi_out, p_control,
    p_thresh_lo, p_thresh_hi, p_mask_hold, p_mask_halflife, p_minvel,
    p_channel, p_note_length, p_curve, p_curve_max,
    p_note0,  // nnotes ports from here
    nports = p_note0 + nnotes
};

struct Uris {
    LV2_URID midi_event, atom_path, atom_urid, atom_object, patch_set, patch_get, patch_property,
        patch_value, templates;
};

// Worker messages: a template file to read, or templates to free.
using Store = std::optional<pbpipe::TemplateStore>;
struct WorkLoad {
    char path[1024];
};
struct WorkFree {
    Store *store;
};
struct WorkReply {  // the templates of path, read by the worker
    Store *store;
    char path[1024];
};

struct Instance {
    LV2_URID_Map *map = nullptr;
    LV2_Worker_Schedule *worker = nullptr;
    Uris u{};
    LV2_Atom_Forge forge{};
    const float *ports[nports] = {};
    const float *in = nullptr;
    LV2_Atom_Sequence *midi_out = nullptr;
    const LV2_Atom_Sequence *control = nullptr;

    int sr = 48000;
    pbpipe::SessionOptions options;  // listen's settings, the command's stages
    int nfilters = 1;                // filters the settings design, for the controls' scale
    std::unique_ptr<pbpipe::LiveSession> det;
    pbpipe::NoteScheduler notes;
    char templates[1024] = {};   // the template file in use, "" for none

    int block = max_block;       // samples the pipeline is fed at a time
    float buf[max_block] = {};   // input waiting for a whole block
    int fill = 0;
    std::int64_t frames = 0;     // input frames before this run()
    float sent[nports];          // control values last sent to the detector
    t_symbol *s_thresh = nullptr, *s_mask = nullptr, *s_minvel = nullptr;
    pbpipe::NoteOn ons[2 * pbpipe::LiveDetector::max_reports];
    pbpipe::MidiEvent events[4 * pbpipe::LiveDetector::max_reports + 128];
};

std::unique_ptr<pbpipe::LiveSession> make_session(Instance &s)
{
    std::vector<pbpipe::ConsoleLine> console;  // nowhere to show it: a host has no console
    auto d = std::make_unique<pbpipe::LiveSession>(s.options, s.sr, 1, console);
    if (!d->ok()) return nullptr;
    d->go_live(s.block);
    return d;
}

LV2_Handle instantiate(const LV2_Descriptor *, double rate, const char *bundle,
                       const LV2_Feature *const *features)
{
    auto s = std::make_unique<Instance>();
    for (int i = 0; features && features[i]; i++) {
        if (!std::strcmp(features[i]->URI, LV2_URID__map))
            s->map = static_cast<LV2_URID_Map *>(features[i]->data);
        else if (!std::strcmp(features[i]->URI, LV2_WORKER__schedule))
            s->worker = static_cast<LV2_Worker_Schedule *>(features[i]->data);
    }
    if (!s->map) return nullptr;
    // A rate of 0, below 0 or not a number would size every window and
    // filter as nothing; above what a sound file may declare, beyond use.
    if (!(rate >= 1 && rate <= pbpipe::SoundStream::max_sample_rate)) return nullptr;
    LV2_URID_Map *m = s->map;
    s->u = {m->map(m->handle, LV2_MIDI__MidiEvent), m->map(m->handle, LV2_ATOM__Path),
            m->map(m->handle, LV2_ATOM__URID), m->map(m->handle, LV2_ATOM__Object),
            m->map(m->handle, LV2_PATCH__Set), m->map(m->handle, LV2_PATCH__Get),
            m->map(m->handle, LV2_PATCH__property), m->map(m->handle, LV2_PATCH__value),
            m->map(m->handle, templates_uri)};
    lv2_atom_forge_init(&s->forge, m);
    s->sr = int(std::lround(rate));
    s->options.det.block = max_block;
    s->options.settings = pbpipe::live_settings();  // its threshold controls' defaults
    s->options.det.plugin_dir = bundle;  // libdudi_tilde.so is installed beside the plug-in
    s->options.notes = false;
    // A block longer than the detector's hop would merge attacks less than
    // a block apart (below 22 kHz at the defaults): the file's blocks.
    s->block = s->options.det.block = pbpipe::session_plan(s->options, s->sr, 1, nullptr).det.block;
    s->nfilters = pbpipe::plan_detector(s->options.settings.det, s->sr, 1).nfilters;
    s->det = make_session(*s);
    if (!s->det) return nullptr;
    s->s_thresh = gensym("thresh");
    s->s_mask = gensym("mask");
    s->s_minvel = gensym("minvel");
    std::fill(std::begin(s->sent), std::end(s->sent), NAN);
    return s.release();
}

void connect_port(LV2_Handle h, uint32_t port, void *data)
{
    Instance &s = *static_cast<Instance *>(h);
    if (port == p_in) s.in = static_cast<const float *>(data);
    else if (port == p_midi_out) s.midi_out = static_cast<LV2_Atom_Sequence *>(data);
    else if (port == p_control) s.control = static_cast<const LV2_Atom_Sequence *>(data);
    else if (port < nports) s.ports[port] = static_cast<const float *>(data);
}

float control(const Instance &s, int port, float fallback)
{
    return s.ports[port] ? *s.ports[port] : fallback;
}

// Sends the detector the controls that changed since they were last sent,
// turned into its messages as the command's settings are (the thresholds
// and the smallest velocity per filter, the mask in milliseconds).
void send_controls(Instance &s)
{
    const pbpipe::DetectorParams &d = s.options.settings.det;
    auto changed = [&](int port, double fallback) {
        float v = control(s, port, float(fallback));
        bool c = !(v == s.sent[port]);
        s.sent[port] = v;
        return c;
    };
    const bool lo = changed(p_thresh_lo, d.thresh_lo), hi = changed(p_thresh_hi, d.thresh_hi);
    const bool hold = changed(p_mask_hold, d.mask_hold_ms), life = changed(p_mask_halflife, d.mask_halflife_ms);
    const bool vel = changed(p_minvel, d.min_velocity);
    if (!(lo || hi || hold || life || vel)) return;
    pbpipe::DetectorParams p = d;
    p.thresh_lo = s.sent[p_thresh_lo];
    p.thresh_hi = s.sent[p_thresh_hi];
    p.mask_hold_ms = s.sent[p_mask_hold];
    p.mask_halflife_ms = std::max(s.sent[p_mask_halflife], 0.1f);
    p.min_velocity = s.sent[p_minvel];
    const pbpipe::DetectorMessages m = pbpipe::detector_messages(p, s.sr, s.nfilters, 1);
    pbpipe::LiveDetector &det = s.det->detector();
    if (lo || hi) {
        float a[2] = {m.thresh_lo, m.thresh_hi};
        det.send(s.s_thresh, a, 2);
    }
    if (hold || life) {
        float a[2] = {float(m.mask_hold), m.mask_decay};
        det.send(s.s_mask, a, 2);
    }
    if (vel) det.send(s.s_minvel, &m.minvel, 1);
}

// patch:Set of the template file: the reading goes to the worker.
void read_control(Instance &s)
{
    if (!s.control) return;
    LV2_ATOM_SEQUENCE_FOREACH(s.control, ev)
    {
        if (ev->body.type != s.u.atom_object) continue;
        const auto *obj = reinterpret_cast<const LV2_Atom_Object *>(&ev->body);
        if (obj->body.otype != s.u.patch_set) continue;
        const LV2_Atom *property = nullptr, *value = nullptr;
        lv2_atom_object_get(obj, s.u.patch_property, &property, s.u.patch_value, &value, 0);
        if (!property || property->type != s.u.atom_urid ||
            reinterpret_cast<const LV2_Atom_URID *>(property)->body != s.u.templates || !value ||
            value->type != s.u.atom_path || !s.worker)
            continue;
        WorkLoad w{};
        std::size_t n = std::min<std::size_t>(value->size, sizeof w.path - 1);
        std::memcpy(w.path, LV2_ATOM_BODY_CONST(value), n);
        w.path[n] = 0;
        s.worker->schedule_work(s.worker->handle, sizeof w, &w);
    }
}

void run(LV2_Handle h, uint32_t n)
{
    Instance &s = *static_cast<Instance *>(h);
    read_control(s);
    send_controls(s);
    const float curve_max = std::max(control(s, p_curve_max, 127), 1e-3f);
    pbpipe::VelocityCurve curve{pbpipe::VelocityCurve::Kind(std::clamp(
                                    int(control(s, p_curve, 0)), 0, 3)),
                                double(curve_max)};
    if (curve.kind == pbpipe::VelocityCurve::fixed) curve.max = std::clamp(curve.max, 1.0, 127.0);
    s.notes.configure(int(control(s, p_channel, 10)),
                      std::llround(control(s, p_note_length, 100) * s.sr / 1000.0));

    // Whole blocks to the detector; the reports' notes at the attack's
    // frame within this run, or its first frame if that is past.
    const int block = s.block;
    int nons = 0;
    for (uint32_t i = 0; i < n;) {
        const int take = int(std::min<uint32_t>(n - i, uint32_t(block - s.fill)));
        if (s.in) std::memcpy(s.buf + s.fill, s.in + i, sizeof(float) * std::size_t(take));
        else std::memset(s.buf + s.fill, 0, sizeof(float) * std::size_t(take));
        s.fill += take;
        i += uint32_t(take);
        if (s.fill < block) break;
        s.fill = 0;
        const float *in[1] = {s.buf};
        s.det->process(in, block);
        for (int k = 0; k < s.det->count(); k++) {
            const pbpipe::LiveReport &r = s.det->onset(k);
            int templ = r.templ;
            if (templ < 0 || nons == int(sizeof s.ons / sizeof s.ons[0])) continue;
            const std::int64_t at = r.frame - s.det->origin();
            const int note = int(std::lround(control(s, p_note0 + std::min(templ, nnotes - 1),
                                                     float(pbpipe::gm_drum_notes[std::min(templ, nnotes - 1)]))));
            s.ons[nons++] = {int(std::clamp<std::int64_t>(at - s.frames, 0, std::int64_t(n) - 1)),
                             std::clamp(note, 0, 127), pbpipe::midi_velocity(curve, r.velocity)};
        }
    }
    constexpr int cap = int(sizeof s.events / sizeof s.events[0]);
    const int nev = s.notes.period(s.frames, int(n), s.ons, nons, s.events, cap);
    s.frames += n;

    if (!s.midi_out) return;
    const uint32_t space = s.midi_out->atom.size;
    lv2_atom_forge_set_buffer(&s.forge, reinterpret_cast<uint8_t *>(s.midi_out), space);
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_sequence_head(&s.forge, &frame, 0);
    for (int k = 0; k < nev; k++) {
        if (!lv2_atom_forge_frame_time(&s.forge, s.events[k].offset)) break;
        if (!lv2_atom_forge_atom(&s.forge, 3, s.u.midi_event)) break;
        if (!lv2_atom_forge_write(&s.forge, s.events[k].bytes, 3)) break;
    }
    lv2_atom_forge_pop(&s.forge, &frame);
}

void cleanup(LV2_Handle h) { delete static_cast<Instance *>(h); }

// ---------------------------------------------------------------------------
// Worker: template files are read outside the audio thread.

LV2_Worker_Status work(LV2_Handle h, LV2_Worker_Respond_Function respond,
                       LV2_Worker_Respond_Handle rh, uint32_t size, const void *data)
{
    Instance &s = *static_cast<Instance *>(h);
    if (size == sizeof(WorkFree)) {
        delete static_cast<const WorkFree *>(data)->store;
        return LV2_WORKER_SUCCESS;
    }
    if (size != sizeof(WorkLoad)) return LV2_WORKER_ERR_UNKNOWN;
    const char *path = static_cast<const WorkLoad *>(data)->path;
    // The session is only read (its shape), while run() goes on.
    auto store = std::make_unique<Store>(s.det->read_templates(path));
    if (!*store) return LV2_WORKER_ERR_UNKNOWN;  // the templates in use stay
    WorkReply reply{store.release(), {}};
    std::memcpy(reply.path, path, sizeof reply.path);
    respond(rh, sizeof reply, &reply);
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status work_response(LV2_Handle h, uint32_t size, const void *data)
{
    Instance &s = *static_cast<Instance *>(h);
    if (size != sizeof(WorkReply)) return LV2_WORKER_ERR_UNKNOWN;
    const auto *reply = static_cast<const WorkReply *>(data);
    // The onsets decided from now on are matched against these; the old
    // templates go back to the worker to be freed.
    s.det->swap_templates(*reply->store);
    std::memcpy(s.templates, reply->path, sizeof s.templates);
    WorkFree f{reply->store};
    if (s.worker) s.worker->schedule_work(s.worker->handle, sizeof f, &f);
    else delete reply->store;
    return LV2_WORKER_SUCCESS;
}

// ---------------------------------------------------------------------------
// State: the template file's path, mapped by the host.

LV2_State_Status save(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle sh,
                      uint32_t, const LV2_Feature *const *features)
{
    Instance &s = *static_cast<Instance *>(h);
    if (!s.templates[0]) return LV2_STATE_SUCCESS;
    LV2_State_Map_Path *mp = nullptr;
    for (int i = 0; features && features[i]; i++)
        if (!std::strcmp(features[i]->URI, LV2_STATE__mapPath))
            mp = static_cast<LV2_State_Map_Path *>(features[i]->data);
    char *abstract = mp ? mp->abstract_path(mp->handle, s.templates) : nullptr;
    const char *p = abstract ? abstract : s.templates;
    LV2_State_Status st = store(sh, s.u.templates, p, std::strlen(p) + 1, s.u.atom_path,
                                LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    std::free(abstract);
    return st;
}

LV2_State_Status restore(LV2_Handle h, LV2_State_Retrieve_Function retrieve, LV2_State_Handle sh,
                         uint32_t, const LV2_Feature *const *features)
{
    Instance &s = *static_cast<Instance *>(h);
    std::size_t size;
    uint32_t type, flags;
    const void *value = retrieve(sh, s.u.templates, &size, &type, &flags);
    if (!value || type != s.u.atom_path) return LV2_STATE_SUCCESS;
    LV2_State_Map_Path *mp = nullptr;
    for (int i = 0; features && features[i]; i++)
        if (!std::strcmp(features[i]->URI, LV2_STATE__mapPath))
            mp = static_cast<LV2_State_Map_Path *>(features[i]->data);
    char *absolute = mp ? mp->absolute_path(mp->handle, static_cast<const char *>(value)) : nullptr;
    // Restore runs outside the audio thread, with run() not running.
    const char *path = absolute ? absolute : static_cast<const char *>(value);
    Store store = s.det->read_templates(path);
    const bool ok = store.has_value();
    if (ok) {
        std::snprintf(s.templates, sizeof s.templates, "%s", path);
        s.det->swap_templates(store);
    }
    std::free(absolute);
    return ok ? LV2_STATE_SUCCESS : LV2_STATE_ERR_UNKNOWN;
}

const void *extension_data(const char *uri)
{
    static const LV2_Worker_Interface worker = {work, work_response, nullptr};
    static const LV2_State_Interface state = {save, restore};
    if (!std::strcmp(uri, LV2_WORKER__interface)) return &worker;
    if (!std::strcmp(uri, LV2_STATE__interface)) return &state;
    return nullptr;
}

const LV2_Descriptor descriptor = {plugin_uri, instantiate, connect_port, nullptr, run,
                                   nullptr, cleanup, extension_data};

}  // namespace

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
