"""Handle on a job that the analysis service runs in the background.

The handle asks the job's status through the HTTP client it was given until
the job has finished, then obtains the result through `result_fetcher`. The
wait has an overall limit (`result(timeout=...)`, `DEFAULT_RESULT_TIMEOUT`
seconds unless given), past which the kit's TimeoutError is raised; the job
itself is left running and can still be followed or cancelled. Pauses are
taken through `time.sleep` and measured with `time.monotonic`, both looked up
at each use.
"""

import time

from kestrix.common.exceptions import APIError, TimeoutError  # noqa: A004 - the kit's own class

__all__ = ["AsyncJobHandle", "DEFAULT_RESULT_TIMEOUT", "DEFAULT_POLL_INTERVAL"]

DEFAULT_RESULT_TIMEOUT = 3600
DEFAULT_POLL_INTERVAL = 2.0

COMPLETED_STATES = ("completed",)
FAILED_STATES = ("failed", "cancelled", "canceled", "error")


class AsyncJobHandle:
    def __init__(self, *, http_client, job_id, job_type, status_endpoint, cancel_endpoint, result_fetcher,
                 total_items=0, _completed_result=None):
        self.http_client = http_client
        self.job_id = job_id
        self.job_type = job_type
        self.status_endpoint = status_endpoint
        self.cancel_endpoint = cancel_endpoint
        self.result_fetcher = result_fetcher
        self.total_items = total_items
        self._completed_result = _completed_result

    def status(self):
        """The job's status answer as the service sent it (a dictionary)."""
        return self.http_client.get(self.status_endpoint)

    def cancel(self):
        """Asks the service to cancel the job; returns its answer."""
        return self.http_client.post(self.cancel_endpoint)

    def result(self, timeout=DEFAULT_RESULT_TIMEOUT, poll_interval=DEFAULT_POLL_INTERVAL):
        """Waits until the job has finished and returns its result.

        timeout: overall limit of the wait in seconds (None: no limit);
        poll_interval: seconds between two status requests.
        Raises APIError when the job failed or was cancelled, TimeoutError past the limit.
        """
        if self._completed_result is not None:
            return self._completed_result
        deadline = None if timeout is None else time.monotonic() + timeout
        while True:
            answer = self.status()
            state = answer.get("status") if isinstance(answer, dict) else None
            if state in COMPLETED_STATES:
                self._completed_result = self.result_fetcher(self.job_id)
                return self._completed_result
            if state in FAILED_STATES:
                reason = answer.get("error") or answer.get("message")
                message = f"Job {self.job_id} {state}" + (f": {reason}" if reason else "")
                raise APIError(message, response=answer)
            pause = poll_interval
            if deadline is not None:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"Job {self.job_id} did not finish within {timeout} seconds")
                pause = min(pause, remaining)
            time.sleep(pause)

    def __repr__(self):
        return f"AsyncJobHandle(job_id={self.job_id!r}, job_type={self.job_type!r})"
