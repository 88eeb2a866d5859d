"""Adds variables to a copy of OVMF's variable file, in the form its variable
driver writes them itself: the store follows the header of the firmware
volume at the start of the file, variables carry the authenticated header
(time-stamped, no key) and follow each other on 4-byte boundaries; erased
flash (0xFF) ends the list."""

import struct
import uuid

FV_SIGNATURE = b"_FVH"
FV_SIGNATURE_AT = 40
FV_HEADER_LENGTH_AT = 48
FV_LENGTH_AT = 32

AUTHENTICATED_STORE = uuid.UUID("AAF32C78-947B-439A-A180-2E144EC37792")
STORE_HEADER = struct.Struct("<16sIBBHI")
STORE_FORMATTED = 0x5A
STORE_HEALTHY = 0xFE

VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
VARIABLE_START = 0x55AA
VARIABLE_ADDED = 0x3F

NON_VOLATILE, BOOTSERVICE_ACCESS, RUNTIME_ACCESS = 1, 2, 4


class StoreError(Exception):
    pass


def _align4(n):
    return (n + 3) & ~3


def _store_bounds(image, path):
    if len(image) < FV_HEADER_LENGTH_AT + 2 or \
            image[FV_SIGNATURE_AT:FV_SIGNATURE_AT + 4] != FV_SIGNATURE:
        raise StoreError(f"{path}: no firmware volume signature at offset {FV_SIGNATURE_AT}")
    (volume_length,) = struct.unpack_from("<Q", image, FV_LENGTH_AT)
    (start,) = struct.unpack_from("<H", image, FV_HEADER_LENGTH_AT)
    if start + STORE_HEADER.size > len(image):
        raise StoreError(f"{path}: volume header length {start:#x} leaves no room for a store")
    guid, size, form, state, _, _ = STORE_HEADER.unpack_from(image, start)
    if uuid.UUID(bytes_le=guid) != AUTHENTICATED_STORE:
        raise StoreError(f"{path}: store signature {uuid.UUID(bytes_le=guid)} at {start:#x} "
                         "is not that of an authenticated variable store")
    if form != STORE_FORMATTED or state != STORE_HEALTHY:
        raise StoreError(f"{path}: store format {form:#x} / state {state:#x} is not "
                         "formatted and healthy")
    end = start + size
    if end > min(len(image), volume_length):
        raise StoreError(f"{path}: store size {size:#x} runs past the volume")
    return start + STORE_HEADER.size, end


def variables(image, path="store"):
    """(offset, name, guid, attributes, data, state) of every variable record."""
    offset, end = _store_bounds(image, path)
    found = []
    offset = _align4(offset)
    while offset + VARIABLE_HEADER.size <= end:
        (start_id, state, _, attributes, _, _, _, name_size, data_size,
         guid) = VARIABLE_HEADER.unpack_from(image, offset)
        if start_id != VARIABLE_START:
            break
        name_at = offset + VARIABLE_HEADER.size
        record_end = name_at + name_size + data_size
        if record_end > end or name_size < 2 or name_size % 2:
            raise StoreError(f"{path}: variable at {offset:#x} has name size {name_size:#x} "
                             f"and data size {data_size:#x} beyond the store")
        name = image[name_at:name_at + name_size].decode("utf-16-le").rstrip("\0")
        data = bytes(image[name_at + name_size:record_end])
        found.append((offset, name, uuid.UUID(bytes_le=guid), attributes, data, state))
        offset = _align4(record_end)
    return found, offset, end


def add_variable(image, name, guid, attributes, data, path="store"):
    """Appends a variable to the store in `image` (a bytearray)."""
    records, offset, end = variables(image, path)
    name_bytes = (name + "\0").encode("utf-16-le")
    header = VARIABLE_HEADER.pack(VARIABLE_START, VARIABLE_ADDED, 0, attributes, 0,
                                  bytes(16), 0, len(name_bytes), len(data),
                                  uuid.UUID(guid).bytes_le)
    record = header + name_bytes + bytes(data)
    if offset + len(record) > end:
        raise StoreError(f"{path}: no room for variable {name!r} ({len(record)} bytes) at "
                         f"{offset:#x}")
    if any(b != 0xFF for b in image[offset:offset + len(record)]):
        raise StoreError(f"{path}: store space at {offset:#x} is not erased")
    image[offset:offset + len(record)] = record
    return offset
