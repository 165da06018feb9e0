// tagstamp: replaces the simple tags of a Matroska file with a fixed test set and attaches a cover.
#include <climits>
#include <cstdio>

#include <taglib/matroskaattachedfile.h>
#include <taglib/matroskaattachments.h>
#include <taglib/matroskafile.h>
#include <taglib/matroskasimpletag.h>
#include <taglib/matroskatag.h>
#include <taglib/tbytevector.h>
#include <taglib/tfilestream.h>
#include <taglib/tstring.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        printf("Usage: tagstamp FILE ARTWORK\n");
        return 1;
    }

    TagLib::FileName file_name(argv[1]);
    TagLib::Matroska::File file(file_name, true, TagLib::AudioProperties::Average);
    if (!file.isValid()) {
        printf("File is not valid\n");
        return 1;
    }

    TagLib::Matroska::Tag *tag = file.tag(true);
    tag->clearSimpleTags();
    tag->addSimpleTag(TagLib::Matroska::SimpleTag(TagLib::String("Test Name 1", TagLib::String::Latin1),
                                                  TagLib::String("Test Value 1", TagLib::String::Latin1),
                                                  TagLib::Matroska::SimpleTag::Track,
                                                  TagLib::String("en", TagLib::String::Latin1), true, 0));
    tag->addSimpleTag(TagLib::Matroska::SimpleTag(TagLib::String("Test Name 2", TagLib::String::Latin1),
                                                  TagLib::String("Test Value 2", TagLib::String::Latin1),
                                                  TagLib::Matroska::SimpleTag::Album, TagLib::String(), true, 0));

    TagLib::Tag *generic = tag;
    generic->setTitle(TagLib::String("Test title", TagLib::String::Latin1));
    generic->setArtist(TagLib::String("Test artist", TagLib::String::Latin1));
    generic->setYear(1969);

    // The tag changes are still only in memory: a cover that cannot be read must not leave a
    // half-stamped file behind, so stop here before anything is written. A byte vector holds at
    // most UINT_MAX bytes; a longer length (a directory reports one) cannot be read whole, and
    // asking for it would only allocate gigabytes for nothing. A length of 0 is an empty file or
    // one whose size the system does not know (/proc, devices): there is no picture to attach.
    TagLib::FileName artwork_name(argv[2]);
    TagLib::FileStream artwork(artwork_name, false);
    const TagLib::offset_t artwork_length = artwork.isOpen() ? artwork.length() : -1;
    const bool readable_length = artwork_length > 0 && artwork_length <= static_cast<TagLib::offset_t>(UINT_MAX);
    TagLib::ByteVector artwork_data;
    if (readable_length)
        artwork_data = artwork.readBlock(static_cast<size_t>(artwork_length));
    if (!readable_length || static_cast<TagLib::offset_t>(artwork_data.size()) != artwork_length) {
        printf("Artwork could not be read\n");
        return 1;
    }

    TagLib::Matroska::Attachments *attachments = file.attachments(true);
    attachments->addAttachedFile(TagLib::Matroska::AttachedFile(artwork_data,
                                                                TagLib::String("cover.jpg", TagLib::String::Latin1),
                                                                TagLib::String("image/jpeg", TagLib::String::Latin1),
                                                                0, TagLib::String()));

    if (!file.save()) {
        printf("File could not be saved\n");
        return 1;
    }
    return 0;
}
