/*
 * Holds the texts that the binding code hands to pybind11 at registration. The module entry point
 * passes one to create_extension_module, and bind_functions passes two to m.def. There is no state
 * and no logic: each constant is one null-terminated string that the compiler joins from adjacent
 * literals, so the line breaks a user sees are the \n written inside them. The texts lean on one
 * another, since failure by negative size, publishing at close, one thread per dataset and pool
 * blocks held until close or copy are each described in several places. A change to one of these
 * rules has to be carried through the related texts.
 */
#pragma once

// The docstrings of the module zeb_connector: what help() and editors show for each class,
// function, method and property. Kept apart from the binding files so that each registration
// stays one short line; a binding that changes what a call returns or raises changes its text
// here too. tests/python/test_module.py checks that every public callable has one.

namespace zebpy::doc {

// The module definition keeps this pointer rather than a copy of the text, so it needs the static
// storage a string literal has. inline lets several source files include the header and still
// share one definition.
inline constexpr const char* MODULE =
    "Read datasets from and write checkpoints to an object store, or the local file system.\n\n"
    "Start with new_zeb_dataset(); its DataSet lists, opens, stats, renames and removes objects\n"
    "and builds tar archives. Objects come as DataObject (file-like), listings as\n"
    "IDataObjectIterator. Failures raise ConnectorError (a RuntimeError and an OSError whose\n"
    "errno attribute is the first cause's errno) whose text carries the errno and the reason;\n"
    "a data object's failures raise its subclass DataObjectError.";

// ---- DataObject --------------------------------------------------------------------------

inline constexpr const char* DATA_OBJECT =
    "One object's bytes, as a file-like object: read, readinto, readline, seek and tell on objects\n"
    "opened for reading, write and close on objects opened with DataSet.open_wo.\n\n"
    "Made only by the module (DataSet methods, iterators, new_data_object); it keeps its DataSet\n"
    "alive. A failed object has a negative size (minus the errno); err() and error_msg() tell why.\n"
    "Use it in a with statement to close it at the end of the block.\n\n"
    "It is a raw stream as io sees it, so io.BufferedReader, io.BufferedWriter and\n"
    "io.TextIOWrapper work over it; their close closes it (a write object then publishes).\n"
    "Once closed (closed is True), every call but close, copy, err and error_msg and the\n"
    "properties raises ClosedObjectError (a ValueError, as io raises, and a DataObjectError\n"
    "with errno EBADF).";

// The moment of opening decides whether a new key is taken. An object from open_ro type 0 can be
// re-targeted until its first read, whereas type 2 has read its bytes already, so the same
// assignment fails with EBUSY.
inline constexpr const char* KEY =
    "The object's path: \"/\" bucket \"/\" key, a local path or a URI (str). Assigning it before the\n"
    "object first opens its key (a reader at its first read, a writer at its first write) re-targets\n"
    "the object; once it has (a memory object at its making), the assignment raises ConnectorError\n"
    "with errno EBUSY and the key stays.";
// Zero is ambiguous: an empty object and one whose size is not learnt yet both show it. The sign
// carries failure, so a missing object (ENOENT, 2) shows -2 here while err() gives 2.
inline constexpr const char* SIZE =
    "The object's size in bytes (int); 0 when not known yet. Negative: the object failed, and\n"
    "the value is minus its errno.";
// One field serves two purposes, so a caller who needs the label after a failure has to keep a
// copy elsewhere.
inline constexpr const char* LABEL =
    "A free-form label (str); the failure text once the object has failed. A label assigned to a\n"
    "failed memory-mapped object leaves its failure text as it is.";

// Not a test for a published object: a close that failed with ENOSPC leaves this True as well.
inline constexpr const char* CLOSED =
    "True once close() was called (or a with block, or an io wrapper's close, closed it),\n"
    "whether or not the close succeeded.";
// The check on entry makes a with statement over a closed object fail at the with line, not at the
// first read inside the block.
inline constexpr const char* ENTER =
    "Return the object itself, for use in a with statement; ClosedObjectError once closed.";
// Python swallows the block's exception when this method returns a true value, so the False is
// what lets it go on. The two paths differ for a writer: a normal end publishes like close(),
// while an exception discards the pieces already sent.
inline constexpr const char* EXIT =
    "Close the object at the end of a with block and return False (an exception from the block\n"
    "goes on).\n\n"
    "When the block raised, a write object is aborted instead: nothing is published and the\n"
    "previous object stays as it was; nothing is raised over the block's exception. When the\n"
    "block ended normally and the close fails, raises DataObjectError with the same text and\n"
    "errno as close(). Does nothing on an object that is closed already.";
// Because a second close returns 0, the result of the first must not be dropped. If a piece failed
// with ENOSPC (28 on Linux), the first close raises with errno 28, and a close repeated in a
// cleanup handler then returns 0 although nothing was published.
inline constexpr const char* CLOSE =
    "Close the object; for a write object, publish what was written.\n\n"
    "Returns 0. A write object's close waits for every piece to be stored and then replaces the\n"
    "object under its key, all at once; until then the previous object stays readable.\n"
    "Raises DataObjectError (a RuntimeError and an OSError whose errno is N) \"close failed,\n"
    "errno=N(text), msg=...\" when the close fails; for a write\n"
    "object N is the errno of the first failed piece (ENOSPC, EDQUOT, EACCES, the store's\n"
    "refusal...), and nothing is published. The object is closed after the first close, failed\n"
    "or not: a later close does nothing and returns 0, as io's close does; only the first one\n"
    "tells whether a write object was published.";
// With a size of 100 and the position at 40, offset -10 gives 30 for whence 1 and 90 for whence 2.
// Offset -50 with whence 1 would give -10, so it raises EINVAL and the position stays 40.
inline constexpr const char* SEEK =
    "Move the position: to offset (whence 0), by offset (whence 1) or to the size plus offset\n"
    "(whence 2). Returns the new position.\n\n"
    "Raises UnsupportedOperation (an io.UnsupportedOperation, so an OSError) when the object\n"
    "cannot seek (a write object, whatever the offset); ValueError and OSError (EINVAL) for a\n"
    "bad whence; OSError (EINVAL) for a negative position, which leaves the position as it was.";
// Blocks that readline fetches ahead do not count: after a line of 5 bytes and its line end, the
// position has moved by 6, however much was fetched.
inline constexpr const char* TELL = "Return the position (int): the bytes read or written so far, as moved by seek().";
// For an object opened by ranges, this is where a missing key first shows, since open_ro does not
// contact the store for it.
inline constexpr const char* READ =
    "Read up to count bytes from the position and return them as bytes; empty bytes at the end.\n"
    "count None (the default), -1 or any negative number reads to the end, as io's read.\n\n"
    "Raises RuntimeError \"read failed, errno=N(text), msg=...\" when the read fails (a missing\n"
    "object, a lost connection, an object replaced while being read: EIO) or the object takes\n"
    "no reads (a write object).";
// Stopping at the first empty result loses data. For the 4 bytes "a\n\nb" the calls return b"a",
// b"" and b"b", with tell() at 2, 3 and 4; only the last position equals the size.
inline constexpr const char* READLINE =
    "Read one line and return it as bytes without its line end; empty bytes at the end.\n\n"
    "An empty line also comes back as empty bytes: the end is where tell() has reached the\n"
    "object's size (known once it was read), or wrap the object in io.BufferedReader, whose\n"
    "readline keeps the line end (b\"\\n\" for an empty line, b\"\" only at the end). A block is\n"
    "read ahead and serves the following lines, so short lines cost no request each; the\n"
    "position stays just after the line.\n\n"
    "Raises RuntimeError \"readline failed, errno=N(text), msg=...\" when a read fails.";
// io.BufferedReader fills its own buffer through this method, so the count and the 0 at the end
// must keep io's meaning. A stepped view such as memoryview(b)[::2] is not contiguous and is
// refused.
inline constexpr const char* READINTO =
    "Read into a writable, C-contiguous buffer (bytearray, memoryview, array, ...) without\n"
    "copying: as many bytes as the buffer holds, from the position. Returns the number of bytes\n"
    "read, 0 at the end.\n\n"
    "Raises BufferError for a read-only or non-contiguous buffer, TypeError for an object\n"
    "without the buffer protocol, RuntimeError \"readinto failed, errno=N(text), msg=...\" when\n"
    "the read fails.";
// A good return means the bytes were taken, not stored. The failure of an earlier piece may
// surface in a later write that has nothing wrong with it, or not until close().
inline constexpr const char* WRITE =
    "Write the bytes of a C-contiguous buffer (bytes, bytearray, memoryview, ...) at the end of a\n"
    "write object. Returns the number of bytes taken (all of them).\n\n"
    "The bytes go out while the caller writes on; close() publishes them. Raises RuntimeError\n"
    "\"write failed, errno=N(text), msg=...\" when the write or an earlier piece failed, or the\n"
    "object takes no writes (objects opened for reading); ClosedObjectError (errno 9, EBADF)\n"
    "after close.\n"
    "BufferError for a non-contiguous buffer.";
// A 0 here says nothing about pieces still under way; their failure shows at a later write or at
// close().
inline constexpr const char* FLUSH =
    "Flush written bytes. A write object hands each piece on as it is written, so this returns\n"
    "0 at once; durability comes with close(). Returns 0 on an object that takes no writes.";
// The positive form of a failed object's negative size: size -5 goes with 5 here.
inline constexpr const char* ERR = "Return the errno of the object's failure (int), 0 for a healthy object.";
// With include_errors, an iterator raises nothing for a failed item, so this and err() are how the
// caller learns the reason.
inline constexpr const char* ERROR_MSG = "Return the text of the object's failure (str), empty for a healthy object.";
// The result is the same object, not a second handle, so closing it closes the original too.
// Callers that collect prefetched objects in a list need this, or the held blocks use up the pool
// and the iterator raises ENOBUFS.
inline constexpr const char* COPY =
    "Make the object independent of the dataset's prefetch pool and return it (the same object).\n\n"
    "A prefetched object holds a block of the pool until it is closed, copied or deleted; copy\n"
    "it to keep it and let the prefetch go on.";
// io.TextIOWrapper asks this before it relies on positions, so a writer has to answer False for
// text to be written through it.
inline constexpr const char* SEEKABLE = "Return True when seek() can move the position: False for a write object.";
// io.BufferedReader asks this when it is built and refuses a stream that answers False.
inline constexpr const char* READABLE = "Return True for an object that can be read: False for a write object.";
// io.BufferedWriter asks this when it is built and refuses a stream that answers False.
inline constexpr const char* WRITABLE = "Return True for a write object (made by DataSet.open_wo), False otherwise.";
// Raising the io exception type matches what io's own base classes do for an operation they lack.
inline constexpr const char* TRUNCATE =
    "Not supported: raises UnsupportedOperation (an io.UnsupportedOperation, so an OSError).";
// Libraries often try for a descriptor first and fall back to read or write on
// io.UnsupportedOperation, so another exception type would break that fallback.
inline constexpr const char* FILENO =
    "Not supported, the object has no file descriptor: raises UnsupportedOperation (an\n"
    "io.UnsupportedOperation, so an OSError).";

// The two bases let either except RuntimeError or except OSError catch it. A handler for this
// class also takes the data object errors derived from it, so the narrower handler has to come
// first.
inline constexpr const char* CONNECTOR_ERROR =
    "A call of the module failed: a RuntimeError and an OSError at once, whose errno attribute\n"
    "is the errno of the failure's first cause and whose text carries the errno and the reason.\n"
    "DataSet methods, module functions and iterators raise it; data objects its subclass\n"
    "DataObjectError.";
// open_ro is a DataSet method but raises this subclass, unlike stat, rename and remove, which
// raise plain ConnectorError. A handler for this class alone therefore misses a failed stat.
inline constexpr const char* DATA_OBJECT_ERROR =
    "A data object failed (a DataObject call, open_ro, a failed item of an iterator): a\n"
    "ConnectorError, so a RuntimeError and an OSError whose errno attribute is the failure's\n"
    "errno and whose text carries the errno and the reason.";
// Through DataObjectError it is also a ConnectorError, RuntimeError and OSError, so a broad
// handler for failed reads catches use after close too. Put the handler for this class first to
// tell them apart.
inline constexpr const char* CLOSED_OBJECT_ERROR =
    "A call on a DataObject that is closed: a ValueError, as io raises for a call on a closed\n"
    "file, and a DataObjectError whose errno is EBADF (\"... failed, errno=9(Bad file\n"
    "descriptor), msg=I/O operation on a closed object\"). A write after close raises it too.";
// Python's io.UnsupportedOperation is itself an OSError and a ValueError, so except ValueError
// catches both this and ClosedObjectError.
inline constexpr const char* UNSUPPORTED_OPERATION =
    "The object cannot do what was asked (a seek of a write object, truncate, fileno...): a\n"
    "DataObjectError and an io.UnsupportedOperation, so what Python's own serialisers test for.";

// ---- IDataObjectIterator ------------------------------------------------------------------

inline constexpr const char* ITERATOR =
    "A listing: iterate it to get each object as a DataObject, in the listing's order.\n\n"
    "Made by the DataSet list methods; it keeps its DataSet alive, and while it has not ended\n"
    "it occupies the dataset for the thread that made it (another thread's calls of the\n"
    "dataset raise ConnectorError, errno EBUSY). Deleting it stops its threads.";
// Since the iterator is its own iter(), a second for loop goes on where the first stopped and does
// not restart the listing.
inline constexpr const char* ITER = "Return the iterator itself.";
// A failed item and a failed listing both raise DataObjectError, but only a failed item is
// followed by further items. ENOBUFS is the caller's to resolve: close, copy or delete an object
// it still holds.
inline constexpr const char* NEXT =
    "Return the next DataObject; raises StopIteration at the end.\n\n"
    "A failed item raises DataObjectError (errno N) \"failed to get next object, key=...,\n"
    "errno=N(text), msg=...\" unless the listing was made with include_errors, which hands it\n"
    "out as an object with a negative size, err() and error_msg(); the next call goes on with\n"
    "the next item. A listing that failed raises DataObjectError once, then StopIteration.\n"
    "Raises ConnectorError \"failed to get next object, errno=N(text), msg=...\" with ENOBUFS\n"
    "when every block of the prefetch pool is held by objects not yet closed, copied or deleted,\n"
    "ESRCH in a forked child for iterators that belong to the parent, EBUSY while another\n"
    "thread uses the dataset.";
// Python treats an object whose len() is 0 as false, so "if listing:" would skip a listing of
// unknown length. Compare with None to find out whether a listing started.
inline constexpr const char* LEN =
    "Return the number of objects the listing will give when it knows it (tar listings), else 0.";

// ---- DataSet ------------------------------------------------------------------------------

inline constexpr const char* DATA_SET =
    "A dataset: objects of one object store (or of the local file system) to list, read and\n"
    "write, with its configuration, logs and threads.\n\n"
    "Get one from new_zeb_dataset(). On a local dataset bucket and key name host paths\n"
    "(\"/\" bucket \"/\" key). Use it from one Python thread at a time: a call while another\n"
    "thread is in one of its calls, or holds one of its unfinished iterators, raises\n"
    "ConnectorError (errno EBUSY). Objects and iterators it makes keep it alive. Failed calls\n"
    "raise ConnectorError (a RuntimeError and an OSError) whose errno attribute is the errno of\n"
    "the first cause, also shown at the end of its text.";
// new_zeb_dataset() goes through the C++ factory, which receives the credential provider and the
// configuration path; an object constructed directly gets neither.
inline constexpr const char* DATA_SET_INIT =
    "Make an empty dataset without configuration or file system; its operations fail. Use\n"
    "new_zeb_dataset() for a dataset to work with.";
// Bucket "data" and prefix "train" name the directory /data/train on a local dataset. The module
// functions register argument names and so take keywords; texts that say "by position" promise
// none.
inline constexpr const char* LIST =
    "List the objects under prefix in bucket (on a local dataset the files under the directory\n"
    "\"/\" bucket \"/\" prefix). The objects are read when first read. Returns None when the listing\n"
    "cannot start; a listing that fails later raises RuntimeError from next().\n\n"
    "Arguments, by position: bucket, prefix.";
// new_zeb_dataset() defaults to id 0 and total 1, so a dataset made without them is process 0 and
// its share is the whole listing. With total 4, ids 1 to 3 depend on process 0 to serve them.
inline constexpr const char* LIST_WITH_PRELOAD =
    "List the objects under prefix in bucket once for all the processes of this dataset (the\n"
    "same uuid, id 0 to total-1): process 0 lists and serves, and each process reads its share\n"
    "of the objects whole into memory ahead of the caller. include_errors: hand failed objects\n"
    "out (negative size) instead of raising at them. Returns None when the listing cannot start.\n\n"
    "Arguments, by position: bucket, prefix, include_errors.";
// The copy is taken during the call, so changing or closing the given objects afterwards does not
// alter the listing. The size given to new_data_object() travels along and is held against the
// real one at the first read.
inline constexpr const char* LIST_FROM_URIS =
    "Read the objects that uris names, in its order: an iterable of DataObject from\n"
    "new_data_object(), copied (key, size, label) during the call. prefetch: read the objects\n"
    "whole into the dataset's prefetch pool ahead of the caller, else each object is read when\n"
    "first read. include_errors: hand failed objects out (negative size) instead of raising at\n"
    "them. Raises TypeError when uris is not iterable, RuntimeError when an item is not a\n"
    "DataObject; returns None when the listing cannot start.\n\n"
    "Arguments, by position: uris, prefetch, include_errors.";
// What processes other than 0 pass as uris has no effect, so their lists need not match. A wrong
// item is likewise noticed in process 0, the one that reads them.
inline constexpr const char* LIST_FROM_URIS_WITH_PRELOAD =
    "As list_from_uris with prefetch, shared by the processes of this dataset (the same uuid, id\n"
    "0 to total-1): only process 0 reads uris and serves the list; each process reads its share\n"
    "whole into memory. Raises RuntimeError when an item is not a DataObject; returns None when\n"
    "the listing cannot start.\n\n"
    "Arguments, by position: uris, include_errors.";
// The two iterables pair up by index: chunk_iter [10, 40] with size_iter [3, 2] chooses members
// 10, 11, 12, 40 and 41. With prefetch, members of different ranges come mixed, so callers must
// not count on that order.
inline constexpr const char* LIST_FROM_TAR =
    "Iterate the members of the tar archive tar_key in bucket through its index index_key.\n\n"
    "chunk_iter and size_iter (sized iterables of non-negative int) choose the members: the\n"
    "ranges of size_iter[i] members starting at member chunk_iter[i]; with prefetch, chunk_iter\n"
    "alone lists member numbers; both empty: this process's share of the archive (id of total).\n"
    "prefetch: read ranges ahead, in parallel, and mix their members. Returns an\n"
    "IDataObjectIterator (len(): the number of members it serves by ranges). Raises\n"
    "ConnectorError \"list_from_tar failed, <reason>, errno=N(text)\" when the archive or its\n"
    "index cannot be read or the ranges are invalid, TypeError when an iterable has no length.";
// The meaning of size and label depends on type: for type 3, size 5 means member number 5, which
// is why the 2**63 limit leaves that type out. For type 0, a size of 100 given for an object of
// 120 bytes opens normally, then fails its first read with EBADMSG.
inline constexpr const char* OPEN_RO =
    "Open an object for reading and return it as a DataObject.\n\n"
    "type 0: read by ranges when read (a missing object shows at the first read); 1: memory-\n"
    "mapped, pages fetched on demand; 2: read whole into memory now (size must be 0); 3: a\n"
    "member of a tar archive: key names the archive, size the member number, label the index.\n"
    "size (types 0, 1): the object's size (0: unknown, learnt when opened), held against the\n"
    "object's own at the first read: another size fails the reads with EBADMSG; label: kept.\n"
    "Raises DataObjectError (errno N) \"open_ro failed, errno=N(text), msg=...\" when the object\n"
    "cannot be opened (a key that names no object, \"\" or \"/\", or a bucket alone on the\n"
    "object store, or a size of 2**63 or more for types 0 to 2: EINVAL).";
// Failure to make the object comes back as None, not as an exception, so test the result before
// using it in a with statement; otherwise Python complains about None and the real reason is only
// in the log.
inline constexpr const char* OPEN_WO =
    "Open bucket/key for writing a checkpoint and return a write DataObject, or None when no\n"
    "object can be made (a key that names no object, empty or \"/\": EINVAL, logged).\n\n"
    "Write with write(), then close() publishes the bytes under the key in one step; until then\n"
    "the previous object stays readable. Use it in a with statement: a block left by an\n"
    "exception aborts the upload and leaves the previous object in place.";
// The record has the same Python type as an opened object but cannot supply content; use open_ro
// to read it.
inline constexpr const char* STAT =
    "Return a record of the object (key, size, label; no bytes behind it, so its close does\n"
    "nothing and it serves in a with statement). Raises\n"
    "ConnectorError \"fail to stat object, bucket: ... key: ..., errno=N(text)\" when it does not\n"
    "exist (ENOENT) or cannot be reached (EHOSTUNREACH, EIO, ...).\n\n"
    "Arguments, by position: bucket, key.";
// Unlike writing, which needs a close to publish, this takes effect in the call and the object
// formerly under the new name is lost. Giving the same bucket and key twice is refused with
// EINVAL.
inline constexpr const char* RENAME =
    "Rename an object, replacing any object under the new name. Raises ConnectorError \"fail to\n"
    "rename object, ..., errno=N(text)\" when it fails (ENOENT for a missing object, EINVAL for\n"
    "one name twice, the store's refusal...).\n\n"
    "Arguments, by position: bucket, key, new_bucket, new_key.";
// The text names no errno for a key that does not exist, unlike those of stat and rename, so
// callers should not count on ENOENT here.
inline constexpr const char* REMOVE =
    "Delete an object. Raises ConnectorError \"fail to remove object, bucket: ... key: ...,\n"
    "errno=N(text)\" when it fails.\n\n"
    "Arguments, by position: bucket, key.";
// Archive and index belong together: a new archive beside an old index would send readers to wrong
// offsets, hence the rule that local files are renamed only once both are whole.
inline constexpr const char* GEN_TAR_ARCHIVE =
    "Archive the regular files under source_path into the tar archive tar_path and write its\n"
    "index to index_path (local paths or zeb://bucket/key); with index_only, write only the\n"
    "index of the existing archive. Returns 0.\n\n"
    "Symbolic links are not followed. Raises ConnectorError \"generate tar archive failed,\n"
    "errno=N(text)\" when the archive or the index is incomplete or not written (N: the first\n"
    "cause, e.g. ENOENT for a missing source, ENOSPC, the store's EPERM), or both name one file\n"
    "(EINVAL); neither then replaces its previous file or object (local files are written\n"
    "beside them and renamed over them once both are whole).";

// ---- Module functions ---------------------------------------------------------------------

inline constexpr const char* NEW_ZEB_DATASET =
    "Make a dataset and return it as a DataSet.\n\n"
    "endpoint: the object store's [http:// | https://]host[:port] (the scheme in any case;\n"
    "without one, HTTPS), or \"\" for the local file system (no credentials then). Credentials come from the JSON file cred_path, else from\n"
    "cred_provider (an object with get_credentials()), else from the default credentials file.\n"
    "config_path: the configuration file (default /etc/zeb-connector/config.json). uuid, id,\n"
    "total: this process's place among the processes that share listings (uuid: letters,\n"
    "digits, '.', '_' and '-'). region: the store's region (inferred from the endpoint when\n"
    "empty). Raises ConnectorError \"failed to initialize credential provider: ...,\n"
    "errno=N(text)\" when the credentials cannot be loaded, \"new zeb dataset failed, <reason>,\n"
    "errno=N(text)\" otherwise.";
// py_new_data_object builds this error when the C++ factory returns null. It reads the errno
// before composing the message, since building strings could change it, and appends it as a
// suffix. The errno comes from the factory and is not fixed in the binding, so EINVAL here has to
// follow what the factory sets. A key such as "bucket/key" is refused because it has neither
// accepted beginning.
inline constexpr const char* NEW_DATA_OBJECT =
    "Make a DataObject that names an object without opening it, for DataSet.list_from_uris.\n\n"
    "key: \"zeb://bucket/key\" or a local path beginning with \"/\"; size: its size (0: unknown),\n"
    "held against the object's own at its first read (another size fails it with EBADMSG);\n"
    "label: kept in the object. Raises ConnectorError (EINVAL) \"invalid zeb key: ...\" for any\n"
    "other key.";

}  // namespace zebpy::doc
