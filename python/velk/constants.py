"""Named values of the C header that the Python surface takes as numbers:
creation options, password protection types, library and service options.
They keep the header's names without its VELK_ prefix."""

# `create(options=...)` bits; combine with |.
CREATE_MAP_BASED = 0x02             # records packed in record blocks, any length
CREATE_CONTINUED = 0x04             # records may continue in further pieces
CREATE_CARRY_OVER = 0x10            # keyed only: an index write appends the old data to the new
CREATE_NO_SEPARATOR = 0x40          # the records have no field separator
CREATE_NO_SEPARATOR_MARKED = 0x80   # as 0x40, the separator byte marked present too
CREATE_PADDED_KEYS = 0x100          # key segments the record does not fill are padded

# `File.set_password(protection=...)`: what an open without the password may do.
PROTECT_NO_OPEN = 0
PROTECT_READ_ONLY = 1
PROTECT_NO_OPEN_MARKED = 2          # as 0, marked in the file's header
PROTECT_READ_ONLY_MARKED = 3        # as 1, marked in the file's header

# `Service.get_library_option` / `set_library_option`.
LIB_GROW_PAST_LIMIT = 0             # switch, on: files may grow past their record limit
LIB_OPTION_1 = 1                    # switch, off: stored and reported only
LIB_CUT_ON_CLEAR = 2                # switch, off: clearing a keyed file cuts it to 512 bytes
LIB_OPTION_3 = 3                    # switch, off: stored and reported only
LIB_BLOCK_BUFFERS = 4               # count 0..20, 5: block buffers per file
LIB_SEGMENT_MB = 5                  # count 0..2000, 0: segment size in megabytes
LIB_NO_SHARING = 6                  # switch, off: no sharing and no byte-range locks
LIB_DURABLE = 7                     # switch, off: calls that return survive a power loss
LIB_MEMORY_MAP = 8                  # switch, on: reads of keyed files come from a file map

# `Service.get_service_option` / `set_service_option`.
SERVICE_KEY_WRITE_IN_DATA = 0       # allow put(record, key=...) where key 0 lies in the data
