"""The kit's exceptions.

Every class derives from `KestrixError`, and through it from `Exception`; none
derives from an exception of the HTTP library, so a kit exception raised while
an answer is read passes through the handlers for transport failures. Each
class takes its message as the only positional argument and any further values
by name; `str(error)` is exactly the message, and each named value is kept as
an attribute of the same name.
"""

__all__ = [
    "KestrixError",
    "AuthenticationError",
    "AccountDeactivatedError",
    "ValidationError",
    "TimeoutError",
    "NetworkError",
    "DatasetTooLargeError",
    "RateLimitError",
    "QuotaExceededError",
    "TokenQuotaExceededError",
    "ServiceUnavailableError",
    "APIError",
    "ConfigurationError",
    "ScanError",
    "UploadError",
]


class KestrixError(Exception):
    """Base class of every error the kit raises; raised as it is for a request through a closed client."""

    def __init__(self, message=""):
        super().__init__(message)
        self.message = message

    def __str__(self):
        return str(self.message)


class AuthenticationError(KestrixError):
    """The service refused the API key, or no usable key was given."""


class AccountDeactivatedError(KestrixError):
    """The account behind the API key has been deactivated."""


class ValidationError(KestrixError):
    """A request or its arguments were refused as invalid."""


class TimeoutError(KestrixError):  # noqa: A001 - the kit's own class, not the built-in one
    """A request to the service ran out of time."""


class NetworkError(KestrixError):
    """The service could not be reached, or the exchange broke off: also an answer cut short before the
    length it announced, or larger than the size limit `kestrix.common.http.MAX_RESPONSE_BYTES`."""


class DatasetTooLargeError(KestrixError):
    """A dataset holds more items than the service accepts."""

    def __init__(self, message="", dataset_size=None, max_allowed=None):
        super().__init__(message)
        self.dataset_size = dataset_size
        self.max_allowed = max_allowed


class RateLimitError(KestrixError):
    """Too many requests; `retry_after` is the wait in seconds the service asked for, if any."""

    def __init__(self, message="", retry_after=None):
        super().__init__(message)
        self.retry_after = retry_after


class QuotaExceededError(KestrixError):
    """The usage quota of a service is used up."""

    def __init__(self, message="", current_usage=None, quota_limit=None, service=None):
        super().__init__(message)
        self.current_usage = current_usage
        self.quota_limit = quota_limit
        self.service = service


class TokenQuotaExceededError(KestrixError):
    """The token quota would be exceeded by the request."""

    def __init__(self, message="", current_tokens=None, predicted_tokens=None, token_limit=None, service=None):
        super().__init__(message)
        self.current_tokens = current_tokens
        self.predicted_tokens = predicted_tokens
        self.token_limit = token_limit
        self.service = service


class ServiceUnavailableError(KestrixError):
    """The service answered that it is unavailable for now."""

    def __init__(self, message="", retry_after=None, response=None):
        super().__init__(message)
        self.retry_after = retry_after
        self.response = response


class APIError(KestrixError):
    """Any other error answer of the service, or an answer that could not be read."""

    def __init__(self, message="", status_code=None, response=None):
        super().__init__(message)
        self.status_code = status_code
        self.response = response


class ConfigurationError(KestrixError):
    """The kit is not configured well enough for the operation."""


class ScanError(KestrixError):
    """A scan could not be run."""


class UploadError(KestrixError):
    """Scan files could not be uploaded to the service."""
