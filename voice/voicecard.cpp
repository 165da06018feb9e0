// voicecard: print, read or set the features of a flite voice file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <flite.h>
extern "C" {
#include <cst_args.h>

// Language and lexicon set-ups; their libraries install no headers.
void usenglish_init(cst_voice *v);
cst_lexicon *cmu_lex_init(void);
void cmu_indic_lang_init(cst_voice *v);
cst_lexicon *cmu_indic_lex_init(void);
void cmu_grapheme_lang_init(cst_voice *v);
cst_lexicon *cmu_grapheme_lex_init(void);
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

// Dumps the voice into memory and returns the bytes; empty on failure.
// flite_voice_dump reports neither write errors nor short writes, so it must
// not write to the user's disk directly.
std::string dump_voice(cst_voice *voice)
{
    std::string bytes;
    int mem = memfd_create("voice", MFD_CLOEXEC);
    if (mem < 0)
        return bytes;
    std::string mem_path = "/proc/self/fd/" + std::to_string(mem);
    struct stat st;
    if (flite_voice_dump(voice, mem_path.c_str()) != 0 && fstat(mem, &st) == 0 && st.st_size > 0) {
        bytes.resize(static_cast<size_t>(st.st_size));
        if (pread(mem, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
            bytes.clear();
    }
    close(mem);
    return bytes;
}

// Rewrites the voice file without ever leaving it truncated or half-written:
// the new contents go to a temporary file beside it, which replaces it only
// once completely written.
bool write_back(cst_voice *voice, const char *path)
{
    std::string bytes = dump_voice(voice);
    if (bytes.empty())
        return false;

    // Replace the file a symbolic link points to, not the link.
    char resolved[PATH_MAX];
    std::string target = realpath(path, resolved) ? resolved : path;
    std::string temp = target + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;
    struct stat st;
    if (stat(target.c_str(), &st) == 0)
        fchmod(fd, st.st_mode & 07777);
    bool ok = write_all(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (ok)
        ok = rename(temp.c_str(), target.c_str()) == 0;
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    cst_features *args = new_features();
    // Words without a leading '-' come back here; they are not used.
    cst_val *other_words = cst_args(argv, argc, usage_text, args);

    flite_init();
    register_languages();

    cst_voice *voice = nullptr;
    int status = 0;
    if (!feat_present(args, "-voice")) {
        fprintf(stderr, "no voice specified\n");
        status = -1;
    } else if (!(voice = flite_voice_load(feat_string(args, "-voice")))) {
        fprintf(stderr, "can't load voice %s\n", feat_string(args, "-voice"));
        status = -1;
    } else if (feat_present(args, "-info")) {
        cst_feat_print(stdout, voice->features);
    } else if (feat_present(args, "-set")) {
        const char *name = get_param_string(args, "-set", "feat");
        if (!feat_present(args, "-val")) {
            fprintf(stderr, "no feat val given for %s\n", name);
            status = -1;
        } else {
            feat_set_string(voice->features, name, feat_string(args, "-val"));
            if (!write_back(voice, feat_string(args, "-voice"))) {
                fprintf(stderr, "can't write voice %s\n", feat_string(args, "-voice"));
                status = 1;
            }
        }
    } else if (feat_present(args, "-get")) {
        const char *name = get_param_string(args, "-get", "feat");
        printf("%s \"%s\"\n", name, feat_string(voice->features, name));
    }

    if (voice)
        delete_voice(voice);
    delete_features(args);
    delete_val(other_words);
    return status;
}
