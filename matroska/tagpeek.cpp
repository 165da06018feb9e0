// tagpeek: lists the simple tags, attachments, chapters and audio properties of a Matroska file.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <taglib/matroskaattachedfile.h>
#include <taglib/matroskaattachments.h>
#include <taglib/matroskachapter.h>
#include <taglib/matroskachapteredition.h>
#include <taglib/matroskachapters.h>
#include <taglib/matroskafile.h>
#include <taglib/matroskaproperties.h>
#include <taglib/matroskasimpletag.h>
#include <taglib/matroskatag.h>
#include <taglib/tbytevector.h>
#include <taglib/tstring.h>

// Formats into a fixed buffer; longer output is cut at 127 characters.
static TagLib::String format_tag_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// vsnprintf cuts the text to 127 characters plus the terminator. A result of 0 or less (empty
// output or a formatting error) yields an empty String. The buffer is taken as Latin-1.
static TagLib::String format_tag_text(const char *format, ...)
{
    char buffer[128];
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (written <= 0)
        return TagLib::String();
    return TagLib::String(buffer, TagLib::String::Latin1);
}

// The first error met writing the listing; a listing cut short must not pass for a whole one.
static int output_error;

static void print(const char *format, ...) __attribute__((format(printf, 1, 2)));

// vprintf returns a negative count on failure. Only the first errno is kept, so later failures
// cannot hide the original cause.
static void print(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = vprintf(format, args);
    va_end(args);
    if (written < 0 && output_error == 0)
        output_error = errno;
}

// Everything goes to standard output, so a failure to write there can only be told on standard error.
static int finish(int status)
{
    // Buffered text may be written only at this flush, so its failure is caught here too.
    if (fflush(stdout) != 0 && output_error == 0)
        output_error = errno;
    // An error flag set without a recorded errno is reported as EIO.
    if (output_error == 0 && ferror(stdout))
        output_error = EIO;
    if (output_error == 0)
        return status;
    fprintf(stderr, "Error writing to standard output: %s\n", strerror(output_error));
    return 1;
}

int main(int argc, char **argv)
{
    // The usage text goes to standard output through print, so finish still checks that it was
    // written.
    if (argc != 2) {
        print("Usage: tagpeek FILE\n");
        return finish(1);
    }

    TagLib::FileName file_name(argv[1]);
    // The true argument asks TagLib to read audio properties at average accuracy, which
    // audioProperties relies on later.
    TagLib::Matroska::File file(file_name, true, TagLib::AudioProperties::Average);
    if (!file.isValid()) {
        print("File is not valid\n");
        return finish(1);
    }

    // without false the library makes up an empty tag for a file that has none
    TagLib::Matroska::Tag *tag = file.tag(false);
    // A file without tags exits here with status 0, so its attachments, chapters and properties
    // are never listed.
    if (!tag) {
        print("File has no tag\n");
        return finish(0);
    }

    const TagLib::Matroska::SimpleTagsList &simple_tags = tag->simpleTagsList();
    print("Found %u tag(s):\n", simple_tags.size());
    for (const TagLib::Matroska::SimpleTag &simple_tag : simple_tags) {
        // toCString(true) returns UTF-8 and false returns Latin-1. The escape codes print the
        // labels in bold green on terminals that support ANSI colours.
        print("  \033[1;32mTag Name\033[0m: %s\n", simple_tag.name().toCString(true));
        // A tag that is neither string nor binary gets no value line.
        if (simple_tag.type() == TagLib::Matroska::SimpleTag::StringType) {
            print("  \033[1;32mTag Value\033[0m: %s\n", simple_tag.toString().toCString(true));
        }
        else if (simple_tag.type() == TagLib::Matroska::SimpleTag::BinaryType) {
            const TagLib::String text =
                format_tag_text("Binary with size %i", static_cast<int>(simple_tag.toByteVector().size()));
            print("  \033[1;32mTag Value\033[0m: %s\n", text.toCString(false));
        }
        const int target_type = simple_tag.targetTypeValue();
        // Target type 0 is shown as "None" rather than as a number.
        const TagLib::String target_text = target_type == 0 ? TagLib::String("None", TagLib::String::Latin1)
                                                            : format_tag_text("%i", target_type);
        print("  \033[1;32mTarget Type Value\033[0m: %s\n", target_text.toCString(false));
        // A UID of 0 is treated as not set, and its line is left out.
        if (simple_tag.trackUid() != 0) {
            const TagLib::String text = format_tag_text("%llu", simple_tag.trackUid());
            print("  \033[1;32mTrack UID\033[0m: %s\n", text.toCString(false));
        }
        if (simple_tag.editionUid() != 0) {
            const TagLib::String text = format_tag_text("%llu", simple_tag.editionUid());
            print("  \033[1;32mEdition UID\033[0m: %s\n", text.toCString(false));
        }
        if (simple_tag.chapterUid() != 0) {
            const TagLib::String text = format_tag_text("%llu", simple_tag.chapterUid());
            print("  \033[1;32mChapter UID\033[0m: %s\n", text.toCString(false));
        }
        if (simple_tag.attachmentUid() != 0) {
            const TagLib::String text = format_tag_text("%llu", simple_tag.attachmentUid());
            print("  \033[1;32mAttachment UID\033[0m: %s\n", text.toCString(false));
        }
        const TagLib::String &language = simple_tag.language();
        print("  \033[1;32mLanguage\033[0m: %s\n", language.isEmpty() ? "Not set" : language.toCString(false));
        print("\n");
    }

    // false makes the library return null instead of creating an empty element. chapters is
    // fetched the same way below.
    const TagLib::Matroska::Attachments *attachments = file.attachments(false);
    if (!attachments) {
        print("File has no attachments\n");
    }
    else {
        const TagLib::Matroska::Attachments::AttachedFileList &files = attachments->attachedFileList();
        print("Found %u attachment(s)\n", files.size());
        for (const TagLib::Matroska::AttachedFile &attached : files) {
            print("  \033[1;32mFilename\033[0m: %s\n", attached.fileName().toCString(true));
            const TagLib::String &description = attached.description();
            print("  \033[1;32mDescription\033[0m: %s\n", description.isEmpty() ? "None" : description.toCString(true));
            const TagLib::String &media_type = attached.mediaType();
            print("  \033[1;32mMedia Type\033[0m: %s\n", media_type.isEmpty() ? "None" : media_type.toCString(false));
            // Only the size of the attachment's data is shown, never its contents.
            const TagLib::String size_text = format_tag_text("%u byte(s)", attached.data().size());
            print("  \033[1;32mData Size\033[0m: %s\n", size_text.toCString(false));
            const TagLib::String uid_text = format_tag_text("%llu", attached.uid());
            print("  \033[1;32mUID\033[0m: %s\n", uid_text.toCString(false));
        }
    }

    const TagLib::Matroska::Chapters *chapters = file.chapters(false);
    if (!chapters) {
        print("File has no chapters\n");
    }
    else {
        print("Chapters:\n");
        for (const TagLib::Matroska::ChapterEdition &edition : chapters->chapterEditionList()) {
            // Edition UIDs of 0 are omitted, while chapter UIDs below are always printed.
            if (edition.uid() != 0) {
                const TagLib::String text = format_tag_text("%llu", edition.uid());
                print("  \033[1;32mEdition UID\033[0m: %s\n", text.toCString(false));
            }
            const TagLib::String flags =
                format_tag_text("default=%d, ordered=%d", edition.isDefault() ? 1 : 0, edition.isOrdered() ? 1 : 0);
            print("  \033[1;32mEdition Flags\033[0m: %s\n", flags.toCString(false));
            print("\n");
            for (const TagLib::Matroska::Chapter &chapter : edition.chapterList()) {
                const TagLib::String uid_text = format_tag_text("%llu", chapter.uid());
                print("  \033[1;32mChapter UID\033[0m: %s\n", uid_text.toCString(false));
                const TagLib::String hidden_text = format_tag_text("hidden=%d", chapter.isHidden() ? 1 : 0);
                print("  \033[1;32mChapter flags\033[0m: %s\n", hidden_text.toCString(false));
                // Start and end times are printed as the raw numbers the library returns, without
                // conversion.
                const TagLib::String times = format_tag_text("%llu-%llu", chapter.timeStart(), chapter.timeEnd());
                print("  \033[1;32mStart-End\033[0m: %s\n", times.toCString(false));
                for (const TagLib::Matroska::Chapter::Display &display : chapter.displayList()) {
                    print("  \033[1;32mDisplay\033[0m: %s\n", display.string().toCString(false));
                    const TagLib::String &language = display.language();
                    print("  \033[1;32mLanguage\033[0m: %s\n",
                           language.isEmpty() ? "Not set" : language.toCString(false));
                }
                print("\n");
            }
        }
    }

    // Can be null even though properties were requested, so the whole section is skipped then.
    const TagLib::Matroska::Properties *properties = file.audioProperties();
    if (properties) {
        // The base-class pointer reaches the generic bitrate, sample rate, channel and length
        // accessors.
        const TagLib::AudioProperties *generic = properties;
        print("Properties:\n");
        print("  \033[1;32mDoc Type\033[0m: %s\n", properties->docType().toCString(false));
        print("  \033[1;32mDoc Type Version\033[0m: %s\n",
               TagLib::String::number(properties->docTypeVersion()).toCString(false));
        print("  \033[1;32mCodec Name\033[0m: %s\n", properties->codecName().toCString(true));
        print("  \033[1;32mBitrate\033[0m: %s\n", TagLib::String::number(generic->bitrate()).toCString(false));
        print("  \033[1;32mSample Rate\033[0m: %s\n", TagLib::String::number(generic->sampleRate()).toCString(false));
        print("  \033[1;32mChannels\033[0m: %s\n", TagLib::String::number(generic->channels()).toCString(false));
        print("  \033[1;32mLength [ms]\033[0m: %s\n",
               TagLib::String::number(generic->lengthInMilliseconds()).toCString(false));
    }
    // A clean run still goes through finish, so a failed write turns status 0 into 1.
    return finish(0);
}
