"""Show one reader of a manifest: its fields, whether it validates, and its export."""

import sys

import corvane_config


def main() -> int:
    if len(sys.argv) != 3:
        print("usage: show_reader.py MANIFEST READER_ID", file=sys.stderr)
        return 2
    path, reader_id = sys.argv[1], sys.argv[2]
    try:
        reader = corvane_config.read_corvane_readers_config(path, reader_id)
    except Exception as error:
        print(error, file=sys.stderr)
        return 1
    print(f"reader {reader_id} of {path}:")
    for name, value in reader.dict_without_optionals().items():
        print(f"  {name}: {value!r}")
    if reader.cuda_visible_devices is not None:
        print(f"  cuda_visible_devices: {reader.cuda_visible_devices!r}")
    try:
        reader.validate()
        print("valid")
    except Exception as error:
        print(error)
    return 0


if __name__ == "__main__":
    sys.exit(main())
