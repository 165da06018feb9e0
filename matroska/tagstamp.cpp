// tagstamp: replaces the simple tags of a Matroska file with a fixed test set and attaches a cover.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <taglib/matroskaattachedfile.h>
#include <taglib/matroskaattachments.h>
#include <taglib/matroskafile.h>
#include <taglib/matroskasimpletag.h>
#include <taglib/matroskatag.h>
#include <taglib/tbytevector.h>
#include <taglib/tfilestream.h>
#include <taglib/tiostream.h>
#include <taglib/tstring.h>

namespace {

// A TagLib stream on a descriptor that remembers its first failed read or write. TagLib's own file
// stream drops write errors, so a save that runs out of space reports success over a cut file.
class checked_stream : public TagLib::IOStream {
public:
    checked_stream(const std::string &path, int fd, bool read_only) : path_(path), fd_(fd), read_only_(read_only) {}

    int error() const { return error_; }

    TagLib::FileName name() const override { return path_.c_str(); }
    bool readOnly() const override { return read_only_; }
    bool isOpen() const override { return fd_ >= 0; }
    TagLib::offset_t tell() const override { return position_; }

    TagLib::offset_t length() override
    {
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            fail(errno);
            return 0;
        }
        return st.st_size;
    }

    void seek(TagLib::offset_t offset, Position from) override
    {
        const TagLib::offset_t base = from == Beginning ? 0 : from == Current ? position_ : length();
        if (base + offset >= 0)
            position_ = base + offset;
    }

    TagLib::ByteVector readBlock(size_t wanted) override
    {
        // callers ask for more than is left as a way of reading to the end
        const TagLib::offset_t left = std::max<TagLib::offset_t>(length() - position_, 0);
        TagLib::ByteVector data(
            static_cast<unsigned>(std::min({wanted, static_cast<size_t>(left), static_cast<size_t>(UINT_MAX)})));
        data.resize(static_cast<unsigned>(read_at(data.data(), data.size(), position_)));
        position_ += data.size();
        return data;
    }

    void writeBlock(const TagLib::ByteVector &data) override
    {
        write_at(data.data(), data.size(), position_);
        position_ += data.size();
    }

    void insert(const TagLib::ByteVector &data, TagLib::offset_t start, size_t replace) override
    {
        if (data.size() > replace)
            move_tail(start + static_cast<TagLib::offset_t>(replace), data.size() - replace);
        write_at(data.data(), data.size(), start);
        if (data.size() < replace)
            removeBlock(start + data.size(), replace - data.size());
        position_ = start + data.size();
    }

    void removeBlock(TagLib::offset_t start, size_t count) override
    {
        move_tail(start + static_cast<TagLib::offset_t>(count), -static_cast<TagLib::offset_t>(count));
        truncate(length() - static_cast<TagLib::offset_t>(count));
    }

    void truncate(TagLib::offset_t size) override
    {
        if (!error_ && ftruncate(fd_, size) != 0)
            fail(errno);
    }

private:
    void fail(int error)
    {
        if (!error_)
            error_ = error ? error : EIO;
    }

    size_t read_at(char *data, size_t size, TagLib::offset_t offset)
    {
        size_t done = 0;
        while (done < size) {
            const ssize_t n = pread(fd_, data + done, size - done, offset + static_cast<TagLib::offset_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                fail(errno);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        return done;
    }

    // After the first failure nothing more is written: the copy is thrown away anyway.
    void write_at(const char *data, size_t size, TagLib::offset_t offset)
    {
        for (size_t done = 0; done < size && !error_;) {
            const ssize_t n = pwrite(fd_, data + done, size - done, offset + static_cast<TagLib::offset_t>(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail(n < 0 ? errno : EIO);
            else
                done += static_cast<size_t>(n);
        }
    }

    // Moves everything from `from` to the end of the file by `shift` bytes, in blocks taken from
    // the side that the move cannot overwrite first.
    void move_tail(TagLib::offset_t from, TagLib::offset_t shift)
    {
        const TagLib::offset_t end = length();
        std::vector<char> block(1 << 20);
        for (TagLib::offset_t done = 0; done < end - from && !error_;) {
            const TagLib::offset_t size =
                std::min<TagLib::offset_t>(static_cast<TagLib::offset_t>(block.size()), end - from - done);
            const TagLib::offset_t offset = shift > 0 ? end - done - size : from + done;
            if (read_at(block.data(), static_cast<size_t>(size), offset) != static_cast<size_t>(size))
                fail(EIO);
            write_at(block.data(), static_cast<size_t>(size), offset + shift);
            done += size;
        }
    }

    std::string path_;
    int fd_;
    bool read_only_;
    TagLib::offset_t position_ = 0;
    int error_ = 0;
};

// A copy of the Matroska file beside it, removed again unless it took the original's place.
struct temp_copy {
    std::string path;
    int fd = -1;
    bool installed = false;

    ~temp_copy()
    {
        if (fd >= 0)
            close(fd);
        if (!path.empty() && !installed)
            unlink(path.c_str());
    }
};

bool copy_bytes(int from, int to)
{
    std::vector<char> block(1 << 20);
    for (;;) {
        const ssize_t n = read(from, block.data(), block.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n == 0;
        for (ssize_t done = 0; done < n;) {
            const ssize_t written = write(to, block.data() + done, static_cast<size_t>(n - done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
            done += written;
        }
    }
}

TagLib::String latin1(const char *text) { return TagLib::String(text, TagLib::String::Latin1); }

// EBML variable-length number at `data`: its length in bytes and value, or 0 when malformed.
// A size with every value bit set means "unknown".
int read_vint(const unsigned char *data, size_t available, bool keep_marker, unsigned long long &value,
              bool &unknown)
{
    if (available == 0 || data[0] == 0)
        return 0;
    int length = 1;
    while (!(data[0] & (0x80 >> (length - 1))))
        ++length;
    if (static_cast<size_t>(length) > available)
        return 0;
    const unsigned char first = keep_marker ? data[0] : data[0] & (0xFF >> length);
    value = first;
    bool all_ones = first == (0xFF >> length);
    for (int i = 1; i < length; ++i) {
        value = value << 8 | data[i];
        all_ones = all_ones && data[i] == 0xFF;
    }
    unknown = all_ones && !keep_marker;
    return length;
}

// The file starts with an EBML header, and it and every top-level element up to the Segment end
// inside the file: a save cut short leaves a Segment that claims more bytes than the file holds.
bool segment_fits(checked_stream &stream)
{
    const unsigned long long ebml_header_id = 0x1A45DFA3, segment_id = 0x18538067;
    const TagLib::offset_t size = stream.length();
    for (TagLib::offset_t offset = 0; offset < size;) {
        stream.seek(offset, TagLib::IOStream::Beginning);
        const TagLib::ByteVector head = stream.readBlock(12);
        const auto *bytes = reinterpret_cast<const unsigned char *>(head.data());
        unsigned long long id = 0, length = 0;
        bool unknown = false;
        const int id_size = read_vint(bytes, head.size(), true, id, unknown);
        const int size_size = id_size ? read_vint(bytes + id_size, head.size() - id_size, false, length, unknown) : 0;
        if (!size_size || (offset == 0 && id != ebml_header_id))
            return false;
        offset += id_size + size_size;
        const bool fits = !unknown && length <= static_cast<unsigned long long>(size - offset);
        if (id == segment_id)
            return unknown || fits;
        if (!fits)
            return false;
        offset += static_cast<TagLib::offset_t>(length);
    }
    return false;
}

// Reads the saved copy back and checks that it is whole and holds the new tags and the cover.
bool reads_back(const temp_copy &copy, const TagLib::ByteVector &artwork, unsigned attachments_before)
{
    checked_stream stream(copy.path, copy.fd, true);
    if (!segment_fits(stream))
        return false;
    stream.seek(0, TagLib::IOStream::Beginning);
    TagLib::Matroska::File file(&stream, false);
    if (!file.isValid())
        return false;
    const TagLib::Matroska::Tag *tag = file.tag(false);
    const TagLib::Matroska::Attachments *attachments = file.attachments(false);
    if (!tag || !attachments || stream.error())
        return false;
    unsigned test_tags = 0;
    for (const TagLib::Matroska::SimpleTag &simple_tag : tag->simpleTagsList())
        if ((simple_tag.name() == "Test Name 1" && simple_tag.toString() == "Test Value 1") ||
            (simple_tag.name() == "Test Name 2" && simple_tag.toString() == "Test Value 2"))
            ++test_tags;
    const TagLib::Tag *generic = tag;
    if (test_tags != 2 || generic->title() != "Test title" || generic->artist() != "Test artist" ||
        generic->year() != 1969)
        return false;
    const auto &files = attachments->attachedFileList();
    return files.size() == attachments_before + 1 && files.back().fileName() == "cover.jpg" &&
           files.back().mediaType() == "image/jpeg" && files.back().data() == artwork && !stream.error();
}

// Stamps a copy of the file at `path` (a resolved, writable regular file) and puts it in the
// file's place, so that a failure anywhere leaves the file as it was.
bool save_stamped(const std::string &path, const struct stat &original, const TagLib::ByteVector &artwork,
                  unsigned attachments_before)
{
    const std::string::size_type slash = path.rfind('/');
    temp_copy copy;
    copy.path = path.substr(0, slash + 1) + ".tagstamp-XXXXXX";
    copy.fd = mkostemp(copy.path.data(), O_CLOEXEC);
    if (copy.fd < 0) {
        copy.path.clear();
        return false;
    }
    const int source = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool copied = source >= 0 && copy_bytes(source, copy.fd);
    if (source >= 0)
        close(source);
    if (!copied)
        return false;

    {
        checked_stream stream(copy.path, copy.fd, false);
        TagLib::Matroska::File file(&stream, true, TagLib::AudioProperties::Average);
        if (!file.isValid())
            return false;
        TagLib::Matroska::Tag *tag = file.tag(true);
        tag->clearSimpleTags();
        tag->addSimpleTag(TagLib::Matroska::SimpleTag(latin1("Test Name 1"), latin1("Test Value 1"),
                                                      TagLib::Matroska::SimpleTag::Track, latin1("en"), true, 0));
        tag->addSimpleTag(TagLib::Matroska::SimpleTag(latin1("Test Name 2"), latin1("Test Value 2"),
                                                      TagLib::Matroska::SimpleTag::Album, TagLib::String(), true, 0));
        TagLib::Tag *generic = tag;
        generic->setTitle(latin1("Test title"));
        generic->setArtist(latin1("Test artist"));
        generic->setYear(1969);
        file.attachments(true)->addAttachedFile(
            TagLib::Matroska::AttachedFile(artwork, latin1("cover.jpg"), latin1("image/jpeg"), 0, TagLib::String()));
        if (!file.save() || stream.error())
            return false;
    }

    // Owner and group can only be kept by a process allowed to give the file away (or belonging
    // to the group); a copy left to the caller must not carry the set-ID bits over to it.
    mode_t mode = original.st_mode & 07777;
    const bool owner_kept = fchown(copy.fd, original.st_uid, original.st_gid) == 0;
    const bool group_kept = owner_kept || fchown(copy.fd, static_cast<uid_t>(-1), original.st_gid) == 0;
    if (!owner_kept)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if (!group_kept)
        mode &= ~static_cast<mode_t>(S_ISGID);
    if (fchmod(copy.fd, mode) != 0 || fsync(copy.fd) != 0 || !reads_back(copy, artwork, attachments_before))
        return false;
    const int fd = copy.fd;
    copy.fd = -1;
    if (close(fd) != 0 || rename(copy.path.c_str(), path.c_str()) != 0)
        return false;
    copy.installed = true;

    // The file is in place; syncing its directory only makes the rename itself durable.
    const int directory = open(path.substr(0, slash + 1).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
    return true;
}

// Diagnostics go to standard output; when even they cannot be written, say so where it still can.
int finish(int status)
{
    if (fflush(stdout) != 0) {
        fprintf(stderr, "Error writing to standard output: %s\n", strerror(errno));
        return 1;
    }
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("Usage: tagstamp FILE ARTWORK\n");
        return finish(1);
    }
    // Past a file-size limit a write should fail and be reported, not kill the run mid-way.
    signal(SIGXFSZ, SIG_IGN);

    // The stamped file replaces the real file behind any symbolic links; only a regular file can
    // be replaced that way (a device or FIFO is never opened).
    char *resolved = realpath(argv[1], nullptr);
    const std::string path = resolved ? resolved : "";
    free(resolved);
    struct stat original;
    if (path.empty() || stat(path.c_str(), &original) != 0 || !S_ISREG(original.st_mode)) {
        printf("File is not valid\n");
        return finish(1);
    }

    unsigned attachments_before = 0;
    {
        TagLib::FileStream stream(path.c_str(), true);
        TagLib::Matroska::File file(&stream, true, TagLib::AudioProperties::Average);
        if (!file.isValid()) {
            printf("File is not valid\n");
            return finish(1);
        }
        if (const TagLib::Matroska::Attachments *attachments = file.attachments(false))
            attachments_before = attachments->attachedFileList().size();
    }

    // A byte vector holds at most UINT_MAX bytes; a longer length (a directory reports one) cannot
    // be read whole. A length of 0 is an empty file or one whose size the system does not know
    // (/proc, devices): either way there is no picture to attach.
    TagLib::FileName artwork_name(argv[2]);
    TagLib::FileStream artwork(artwork_name, false);
    const TagLib::offset_t artwork_length = artwork.isOpen() ? artwork.length() : -1;
    const bool readable_length = artwork_length > 0 && artwork_length <= static_cast<TagLib::offset_t>(UINT_MAX);
    TagLib::ByteVector artwork_data;
    if (readable_length)
        artwork_data = artwork.readBlock(static_cast<size_t>(artwork_length));
    if (!readable_length || static_cast<TagLib::offset_t>(artwork_data.size()) != artwork_length) {
        printf("Artwork could not be read\n");
        return finish(1);
    }

    if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 ||
        !save_stamped(path, original, artwork_data, attachments_before)) {
        printf("File could not be saved\n");
        return finish(1);
    }
    return finish(0);
}
