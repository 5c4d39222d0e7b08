// pb-drumscore: scores the attacks that `patchbay onsets --format csv` found
// in a pb-drumkit recording against its ground truth.
//
// The training run (made with --learn N) tells which instrument each
// template group stands for: its k-th report is the k-th learned example,
// so it went into group k / N, and the group is named after the instrument
// its examples were matched to.  The groove run is then matched hit by hit:
// a hit is found when an attack lies within the tolerance of it; attacks
// left over are false; a found hit has its instrument right when the
// attack's template names that instrument.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TruthHit {
    double time;
    std::string inst, section;
};

struct Attack {
    double time;
    int templ;
};

std::vector<std::string> csv_split(const std::string &line)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') cur += line[++i];
            else if (c == '"') quoted = false;
            else cur += c;
        } else if (c == '"') quoted = true;
        else if (c == ',') {
            out.push_back(cur);
            cur.clear();
        } else cur += c;
    }
    out.push_back(cur);
    return out;
}

bool read_attacks(const char *path, std::vector<Attack> &out)
{
    std::ifstream f(path);
    if (!f) return false;
    std::string line;
    if (!std::getline(f, line)) return false;
    auto head = csv_split(line);
    int ti = -1, pi = -1;
    for (int i = 0; i < int(head.size()); i++) {
        if (head[i] == "time") ti = i;
        if (head[i] == "template") pi = i;
    }
    if (ti < 0 || pi < 0) return false;
    while (std::getline(f, line)) {
        auto v = csv_split(line);
        if (int(v.size()) <= std::max(ti, pi)) continue;
        out.push_back({std::atof(v[ti].c_str()), std::atoi(v[pi].c_str())});
    }
    return true;
}

// Greedy matching in time order: each truth hit takes the nearest attack
// within tol that no earlier hit took.  match[h] is the attack index or -1.
std::vector<int> match_hits(const std::vector<TruthHit> &hits, const std::vector<Attack> &att,
                            double tol)
{
    std::vector<int> match(hits.size(), -1);
    std::vector<bool> taken(att.size(), false);
    for (std::size_t h = 0; h < hits.size(); h++) {
        int best = -1;
        double best_d = tol;
        for (std::size_t a = 0; a < att.size(); a++) {
            double d = std::fabs(att[a].time - hits[h].time);
            if (!taken[a] && d <= best_d) {
                best = int(a);
                best_d = d;
            }
        }
        if (best >= 0) {
            match[h] = best;
            taken[std::size_t(best)] = true;
        }
    }
    return match;
}

int usage()
{
    std::fprintf(stderr, "usage: pb-drumscore --truth FILE --learn N --train CSV --groove CSV "
                         "[--tolerance MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *truth_path = nullptr, *train_path = nullptr, *groove_path = nullptr;
    int learn = 0;
    double tol = 0.05;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--truth") truth_path = argv[i + 1];
        else if (a == "--train") train_path = argv[i + 1];
        else if (a == "--groove") groove_path = argv[i + 1];
        else if (a == "--learn") learn = std::atoi(argv[i + 1]);
        else if (a == "--tolerance") tol = std::atof(argv[i + 1]) / 1000.0;
        else return usage();
    }
    if (!truth_path || !train_path || !groove_path || learn < 1 || argc % 2 == 0) return usage();

    std::vector<TruthHit> train_hits, groove_hits;
    {
        std::ifstream f(truth_path);
        if (!f) {
            std::fprintf(stderr, "pb-drumscore: cannot read %s\n", truth_path);
            return 1;
        }
        std::string line;
        while (std::getline(f, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream ls(line);
            TruthHit h;
            if (ls >> h.time >> h.inst >> h.section)
                (h.section == "train" ? train_hits : groove_hits).push_back(h);
        }
    }
    std::vector<Attack> train, groove;
    if (!read_attacks(train_path, train) || !read_attacks(groove_path, groove)) {
        std::fprintf(stderr, "pb-drumscore: cannot read the csv attack lists\n");
        return 1;
    }

    // Name each group after the instrument most of its examples belong to.
    auto tm = match_hits(train_hits, train, tol);
    std::map<int, std::map<std::string, int>> votes;
    for (std::size_t h = 0; h < train_hits.size(); h++)
        if (tm[h] >= 0) votes[tm[h] / learn][train_hits[h].inst]++;
    std::map<int, std::string> name;
    for (auto &[g, v] : votes) {
        int best = 0;
        for (auto &[inst, n] : v)
            if (n > best) {
                best = n;
                name[g] = inst;
            }
    }
    std::printf("learned %zu examples from %zu training hits:", train.size(), train_hits.size());
    for (auto &[g, inst] : name) std::printf("  template %d = %s", g, inst.c_str());
    std::printf("\n\n");

    auto gm = match_hits(groove_hits, groove, tol);
    std::vector<int> hit_of(groove.size(), -1);
    for (std::size_t h = 0; h < groove_hits.size(); h++)
        if (gm[h] >= 0) hit_of[std::size_t(gm[h])] = int(h);
    std::printf("  %9s %8s %-7s %-7s %9s\n", "time (s)", "template", "heard", "played",
                "error ms");
    int found = 0, right = 0, false_hits = 0;
    double err_sum = 0, err_max = 0;
    for (std::size_t a = 0; a < groove.size(); a++) {
        auto it = name.find(groove[a].templ);
        std::string heard = it == name.end() ? "?" : it->second;
        int h = hit_of[a];
        if (h < 0) {
            false_hits++;
            std::printf("  %9.3f %8d %-7s %-7s %9s\n", groove[a].time, groove[a].templ,
                        heard.c_str(), "(none)", "");
            continue;
        }
        found++;
        bool ok = heard == groove_hits[std::size_t(h)].inst;
        right += ok;
        double err = (groove[a].time - groove_hits[std::size_t(h)].time) * 1000.0;
        err_sum += err;
        err_max = std::fmax(err_max, std::fabs(err));
        std::printf("  %9.3f %8d %-7s %-7s %9.1f%s\n", groove[a].time, groove[a].templ,
                    heard.c_str(), groove_hits[std::size_t(h)].inst.c_str(), err,
                    ok ? "" : "  <- wrong instrument");
    }
    int missed = int(groove_hits.size()) - found;
    std::printf("\nsummary: %zu hits in the groove; found %d, missed %d, false %d; "
                "instruments right %d of %d (%.0f%%); timing error mean %+.1f ms, "
                "largest %.1f ms\n",
                groove_hits.size(), found, missed, false_hits, right, found,
                found ? 100.0 * right / found : 0.0, found ? err_sum / found : 0.0, err_max);
    return 0;
}
