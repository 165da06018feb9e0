// voicecard: print, read or set the features of a flite voice file.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "contained_run.h"
#include "flite_languages.h"
#include "voice_file_check.h"

#include <flite.h>
extern "C" {
#include <cst_args.h>
}

namespace {

// Also the option table that cst_args reads.
const char usage_text[] =
    "usage: voicecard [OPTIONS]\n"
    "-voice <string> Pathname to flitevox file\n"
    "-set <string>  Set given feature name\n"
    "-get <string>  Get given feature name\n"
    "-val <string>  Value to set\n"
    "-info          Output general info on voice\n"
    "set/get features in a flitevox voice.";

// The languages a voice file may name; flite_voice_load looks them up here.
void register_languages()
{
    flite_add_lang("eng", usenglish_init, cmu_lex_init);
    flite_add_lang("usenglish", usenglish_init, cmu_lex_init);
    flite_add_lang("cmu_indic_lang", cmu_indic_lang_init, cmu_indic_lex_init);
    flite_add_lang("cmu_grapheme_lang", cmu_grapheme_lang_init, cmu_grapheme_lex_init);
}

// How far the work in the child got.
enum voice_progress { voice_loading, voice_refused, voice_loaded };

constexpr size_t mebibyte = size_t(1) << 20;

// Writes all of buf to fd; false on any failure.
bool write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

// Appends everything that can be read from fd to bytes; false on a read error.
bool read_all(int fd, std::string &bytes)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        bytes.append(buf, static_cast<size_t>(n));
    }
}

enum class file_read { whole, not_regular, failed };

// Reads a whole regular file. Anything else, or a file that can't be opened, is left to flite;
// a read that fails (errno tells why) is a voice that can't be loaded.
file_read read_regular_file(const char *path, std::string &bytes)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return file_read::not_regular;
    struct stat st;
    file_read result = file_read::not_regular;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        result = read_all(fd, bytes) ? file_read::whole : file_read::failed;
    int why = errno;
    close(fd);
    errno = why;
    return result;
}

std::string fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Dumps the voice and returns the bytes; empty on failure. flite reports neither write errors
// nor short writes, so the dump goes through a pipe, which no file-size limit or full disk
// cuts short.
std::string dump_voice(cst_voice *voice)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return {};
    std::string bytes;
    bool read_ok = true;
    std::thread reader([&] { read_ok = read_all(ends[0], bytes); });
    int dumped = flite_voice_dump(voice, fd_path(ends[1]).c_str());
    close(ends[1]);
    reader.join();
    close(ends[0]);
    if (!dumped || !read_ok)
        bytes.clear();
    return bytes;
}

// Writes flite's dump of the voice to `out`; false when the dump did not complete.
bool dump_to(cst_voice *voice, int out)
{
    std::string bytes = dump_voice(voice);
    return !bytes.empty() && write_all(out, bytes.data(), bytes.size());
}

// The header features that flite's dump takes from the voice's feature table; the model counts
// and shape beside them come from the model data, whatever the table says.
constexpr std::string_view table_header_features[] = {
    "language", "country", "variant", "age", "gender", "build_date", "description", "copyright"};

// Whether the new file is the dump of the voice as edited: its header whole within its size
// and, for a feature that the header takes from the feature table, carrying the value just
// set. A file may name a language that this program does not register, and the features that
// a language's set-up adds to a voice as it loads are not the file's: neither is asked about.
bool dump_holds_edit(std::string_view bytes, std::string_view name, std::string_view value)
{
    std::vector<voice_header_feature> header;
    if (check_voice_file(bytes, &header) != voice_file_shape::sound)
        return false;
    if (std::find(std::begin(table_header_features), std::end(table_header_features), name) ==
        std::end(table_header_features))
        return true;
    bool carried = false;
    for (const voice_header_feature &feature : header) {
        if (feature.name != name)
            continue;
        if (feature.value != value)
            return false;
        carried = true;
    }
    return carried;
}

// A listing that could not be written must not end as a success.
bool output_written()
{
    bool ok = fflush(stdout) == 0 && !ferror(stdout);
    int why = errno;
    if (fclose(stdout) != 0 && ok) {
        ok = false;
        why = errno;
    }
    if (!ok)
        fprintf(stderr, "standard output: %s\n", strerror(why));
    return ok;
}

// Loads the voice and does the one action; runs in the contained child. For "-set", flite's
// dump goes to new_voice, and the parent checks and installs it.
int work_on_voice(const cst_features *args, const char *path, int new_voice, volatile int &progress)
{
    cst_voice *voice = flite_voice_load(path);
    if (!voice) {
        progress = voice_refused;
        fprintf(stderr, "can't load voice %s\n", path);
        return -1;
    }
    progress = voice_loaded;
    int status = 0;
    if (feat_present(args, "-info")) {
        cst_feat_print(stdout, voice->features);
    } else if (feat_present(args, "-set")) {
        const char *name = get_param_string(args, "-set", "feat");
        if (!feat_present(args, "-val")) {
            fprintf(stderr, "no feat val given for %s\n", name);
            return -1;
        }
        feat_set_string(voice->features, name, feat_string(args, "-val"));
        if (!dump_to(voice, new_voice)) {
            fprintf(stderr, "can't write voice %s\n", path);
            status = 1;
        }
    } else if (feat_present(args, "-get")) {
        const char *name = get_param_string(args, "-get", "feat");
        printf("%s \"%s\"\n", name, feat_string(voice->features, name));
    }
    if (!output_written())
        status = 1;
    delete_voice(voice);
    return status;
}

// Reads fd whole, from its start.
bool read_from_start(int fd, std::string &bytes)
{
    bytes.clear();
    return lseek(fd, 0, SEEK_SET) == 0 && read_all(fd, bytes);
}

// Replaces the voice file with bytes, only when it is a regular file that the user may write,
// and never leaving it cut short: the bytes go to a temporary file beside it, which takes the
// voice file's owner and mode and, once it reads back as exactly those bytes, its place.
bool install_voice(const std::string &bytes, const char *path)
{
    // The file a symbolic link points to is the one replaced; a name that resolves to no file
    // (standard input on a pipe, say) is not replaced at all.
    char resolved[PATH_MAX];
    struct stat st;
    if (!realpath(path, resolved) || stat(resolved, &st) != 0 || !S_ISREG(st.st_mode) ||
        faccessat(AT_FDCWD, resolved, W_OK, AT_EACCESS) != 0)
        return false;

    std::string temp = std::string(resolved) + ".XXXXXX";
    int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only root may give a file away: anyone else's new file stays their own.
    bool owner_kept =
        (st.st_uid == geteuid() && st.st_gid == getegid()) || fchown(fd, st.st_uid, st.st_gid) == 0;
    std::string written;
    bool ok = (owner_kept || geteuid() != 0) && fchmod(fd, st.st_mode & 07777) == 0 &&
              write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0 && read_from_start(fd, written) &&
              written == bytes;
    if (close(fd) != 0)
        ok = false;
    if (ok)
        ok = rename(temp.c_str(), resolved) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

void report_damaged(const char *path, bool loaded)
{
    fprintf(stderr, "voice file %s is damaged\n", path);
    if (!loaded)
        fprintf(stderr, "can't load voice %s\n", path);
}

// Loads the voice in a contained child, so that a damaged file can't take this process down
// or eat its memory, and does the one action there; a new voice file is installed here.
int load_and_act(const cst_features *args, const char *path)
{
    // A voice read from a pipe counts as a large one.
    size_t size = 32 * mebibyte;
    {
        std::string bytes;
        file_read read = read_regular_file(path, bytes);
        if (read == file_read::failed) {
            fprintf(stderr, "%s: %s\ncan't load voice %s\n", path, strerror(errno), path);
            return -1;
        }
        if (read == file_read::whole) {
            size = bytes.size();
            if (check_voice_file(bytes) == voice_file_shape::damaged) {
                report_damaged(path, false);
                return -1;
            }
        }
    }

    bool setting = !feat_present(args, "-info") && feat_present(args, "-set");
    int new_voice = -1;
    if (setting && (new_voice = memfd_create("voice", MFD_CLOEXEC)) < 0) {
        perror("memfd_create");
        return 1;
    }
    // Far more than a sound voice needs to load, be changed, dumped and checked: its memory
    // grows by about ten times the file's size.
    child_limits limits = {64 * mebibyte + 32 * size, static_cast<unsigned>(2 + size / mebibyte)};
    child_end end = run_contained(limits, [&](volatile int &progress) {
        return work_on_voice(args, path, new_voice, progress);
    });

    int status = end.code;
    if (end.how == child_end::not_started) {
        fprintf(stderr, "%s\ncan't load voice %s\n", strerror(end.code), path);
        status = -1;
    } else if (end.how == child_end::signalled) {
        // A broken pipe or an interrupt ends this process the same way.
        signal(end.code, SIG_DFL);
        raise(end.code);
        status = 1;
    } else if (end.progress == voice_loading) {
        // flite crashed, went over a limit or gave up with its own exit.
        report_damaged(path, false);
        status = -1;
    } else if (end.how == child_end::faulted && end.progress == voice_loaded) {
        if (setting) {
            fprintf(stderr, "can't write voice %s\n", path);
            status = 1;
        } else {
            report_damaged(path, true);
            status = -1;
        }
    } else if (setting && status == 0) {
        std::string bytes;
        if (!read_from_start(new_voice, bytes) ||
            !dump_holds_edit(bytes, get_param_string(args, "-set", "feat"), get_param_string(args, "-val", "")) ||
            !install_voice(bytes, path)) {
            fprintf(stderr, "can't write voice %s\n", path);
            status = 1;
        }
    }
    if (new_voice >= 0)
        close(new_voice);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    // A file-size limit shows as a failed write, which is reported, instead of ending the
    // process with a temporary file left behind.
    signal(SIGXFSZ, SIG_IGN);

    cst_features *args = new_features();
    // Words without a leading '-' come back here; they are not used.
    cst_val *other_words = cst_args(argv, argc, usage_text, args);

    flite_init();
    register_languages();

    int status;
    if (!feat_present(args, "-voice")) {
        fprintf(stderr, "no voice specified\n");
        status = -1;
    } else {
        status = load_and_act(args, feat_string(args, "-voice"));
    }

    delete_features(args);
    delete_val(other_words);
    return status;
}
