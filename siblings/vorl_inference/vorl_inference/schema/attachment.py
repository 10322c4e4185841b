"""Attachments: binary content handed to a model beside the prompt text.

`Attachment` holds the bytes themselves; `URLAttachment` only names where the
content lives and leaves fetching to the model provider. The two are distinct
classes, so code tells them apart with instance tests.
"""

import mimetypes
import urllib.parse
import urllib.request
from pathlib import Path
from typing import Self

from pydantic import BaseModel, ConfigDict, Field

_SIGNATURES: tuple[tuple[bytes, str], ...] = (
    (b"\x89PNG\r\n\x1a\n", "image/png"),
    (b"\xff\xd8\xff", "image/jpeg"),
    (b"GIF87a", "image/gif"),
    (b"GIF89a", "image/gif"),
    (b"%PDF-", "application/pdf"),
    (b"BM", "image/bmp"),
)
_DEFAULT_MIME_TYPE = "application/octet-stream"
_DOWNLOAD_TIMEOUT_SECONDS = 30.0


def _sniff_mime_type(data: bytes) -> str:
    if data[:4] == b"RIFF" and data[8:12] == b"WEBP":
        return "image/webp"
    return next((mime for magic, mime in _SIGNATURES if data.startswith(magic)), _DEFAULT_MIME_TYPE)


class Attachment(BaseModel):
    """Binary content with its MIME type and an optional file name."""

    model_config = ConfigDict(frozen=True)

    data: bytes = Field(description="The content.")
    mime_type: str = Field(default=_DEFAULT_MIME_TYPE, description="MIME type of the content.")
    filename: str | None = Field(default=None, description="Name of the file the content came from.")
    url: str | None = Field(default=None, description="Where the content was downloaded from, if anywhere.")

    @classmethod
    def from_bytes(cls, data: bytes, filename: str | None = None, mime_type: str | None = None) -> Self:
        """An attachment of `data`; the MIME type is read from the content's signature when not given."""
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"Attachment data must be bytes, got {type(data).__name__}.")
        data = bytes(data)
        return cls(data=data, mime_type=mime_type or _sniff_mime_type(data), filename=filename)

    @classmethod
    def from_path(cls, path: str | Path) -> Self:
        """An attachment of a local file's content."""
        path = Path(path)
        data = path.read_bytes()
        guessed, _ = mimetypes.guess_type(path.name)
        return cls(data=data, mime_type=guessed or _sniff_mime_type(data), filename=path.name)

    @classmethod
    def from_url(cls, url: str, timeout: float = _DOWNLOAD_TIMEOUT_SECONDS) -> Self:
        """Download `url` (http or https only) into an attachment."""
        parsed = urllib.parse.urlsplit(url)
        if parsed.scheme not in ("http", "https"):
            raise ValueError(f"Only http and https URLs can be downloaded, got scheme {parsed.scheme!r}.")
        with urllib.request.urlopen(url, timeout=timeout) as response:  # noqa: S310 - scheme checked above
            data = response.read()
            header_type = response.headers.get_content_type() if response.headers.get("Content-Type") else None
        filename = Path(parsed.path).name or None
        mime_type = header_type if header_type and header_type != _DEFAULT_MIME_TYPE else _sniff_mime_type(data)
        return cls(data=data, mime_type=mime_type, filename=filename, url=url)

    def __repr__(self) -> str:
        return f"Attachment(mime_type={self.mime_type!r}, filename={self.filename!r}, size={len(self.data)})"


class URLAttachment(BaseModel):
    """Content named by its URL; the provider fetches it."""

    model_config = ConfigDict(frozen=True)

    url: str = Field(min_length=1, description="Where the content lives.")
    mime_type: str | None = Field(default=None, description="MIME type, when known.")
