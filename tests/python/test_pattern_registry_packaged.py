"""The packaged llm_patterns.yaml against call strings as the scanner builds them
(import aliases resolved, calls on variables left as written)."""

import pytest
import yaml

import kestrix.scanner.core.pattern_loader as pl


@pytest.fixture(scope="module")
def registry(tmp_path_factory):
    return pl.PatternLoader(project_root=tmp_path_factory.mktemp("empty"))


CALLS = [
    # OpenAI and Azure OpenAI
    ("openai.OpenAI", "openai", None),
    ("openai.AsyncOpenAI", "openai", None),
    ("client.chat.completions.create", "openai", None),
    ("self.client.chat.completions.create", "openai", None),
    ("client.beta.chat.completions.parse", "openai", None),
    ("client.responses.create", "openai", None),
    ("client.embeddings.create", "openai", None),
    ("client.beta.threads.messages.create", "openai", None),
    ("openai.AzureOpenAI", "azure_openai", None),
    ("openai.AsyncAzureOpenAI", "azure_openai", None),
    ("azure.ai.inference.ChatCompletionsClient", "azure_ai_inference", None),
    # Anthropic
    ("anthropic.Anthropic", "anthropic", None),
    ("anthropic.AnthropicBedrock", "anthropic", None),
    ("client.messages.create", "anthropic", None),
    ("client.messages.stream", "anthropic", None),
    ("client.messages.batches.create", "anthropic", None),
    # Google Gemini and Vertex AI
    ("google.genai.Client", "google", None),
    ("client.models.generate_content", "google", None),
    ("client.aio.models.generate_content_stream", "google", None),
    ("client.chats.create", "google", None),
    ("google.generativeai.GenerativeModel", "google", None),
    ("google.generativeai.configure", "google", None),
    ("model.generate_content", "google", None),
    ("vertexai.init", "vertexai", None),
    ("vertexai.generative_models.GenerativeModel", "vertexai", None),
    # other hosted providers
    ("mistralai.Mistral", "mistral", None),
    ("client.chat.complete", "mistral", None),
    ("client.chat.stream", "mistral", None),
    ("cohere.ClientV2", "cohere", None),
    ("co.chat", "cohere", None),
    ("co.chat_stream", "cohere", None),
    ("groq.Groq", "groq", None),
    ("together.Together", "together", None),
    ("fireworks.client.ChatCompletion.create", "fireworks", None),
    ("replicate.run", "replicate", None),
    ("bedrock_runtime.converse", "bedrock", None),
    ("client.invoke_model", "bedrock", None),
    ("client.invoke_model_with_response_stream", "bedrock", None),
    ("bedrock_agent_runtime.retrieve_and_generate", "bedrock", None),
    # local and open models
    ("transformers.pipeline", "huggingface", None),
    ("transformers.AutoModelForCausalLM.from_pretrained", "huggingface", None),
    ("huggingface_hub.InferenceClient", "huggingface", None),
    ("client.text_generation", "huggingface", None),
    ("ollama.chat", "ollama", None),
    ("ollama.AsyncClient", "ollama", None),
    ("vllm.LLM", "vllm", None),
    ("llama_cpp.Llama", "llama_cpp", None),
    ("litellm.completion", "litellm", None),
    ("litellm.acompletion", "litellm", None),
    # LangChain and LangGraph
    ("langchain_openai.ChatOpenAI", "openai", "langchain"),
    ("langchain_openai.OpenAIEmbeddings", "openai", "langchain"),
    ("langchain_openai.AzureChatOpenAI", "azure_openai", "langchain"),
    ("langchain_anthropic.ChatAnthropic", "anthropic", "langchain"),
    ("langchain_google_genai.ChatGoogleGenerativeAI", "google", "langchain"),
    ("langchain_google_vertexai.ChatVertexAI", "vertexai", "langchain"),
    ("langchain_aws.ChatBedrockConverse", "bedrock", "langchain"),
    ("langchain_mistralai.ChatMistralAI", "mistral", "langchain"),
    ("langchain_cohere.ChatCohere", "cohere", "langchain"),
    ("langchain_groq.ChatGroq", "groq", "langchain"),
    ("langchain_ollama.ChatOllama", "ollama", "langchain"),
    ("langchain_huggingface.HuggingFaceEndpoint", "huggingface", "langchain"),
    ("langchain_community.chat_models.ChatOllama", "ollama", "langchain"),
    ("langchain_community.llms.Ollama", "ollama", "langchain"),
    ("langchain_community.llms.Bedrock", "bedrock", "langchain"),
    ("langchain_community.embeddings.HuggingFaceEmbeddings", "huggingface", "langchain"),
    ("langchain_xai.ChatXAI", "xai", "langchain"),
    ("langchain.chat_models.ChatOpenAI", "openai", "langchain"),
    ("langchain.chat_models.init_chat_model", "langchain", None),
    ("langchain_core.prompts.ChatPromptTemplate", "langchain", None),
    ("langgraph.graph.StateGraph", "langgraph", None),
    ("langgraph.prebuilt.create_react_agent", "langgraph", None),
    ("langgraph_supervisor.create_supervisor", "langgraph", None),
    # other frameworks
    ("llama_index.llms.openai.OpenAI", "openai", "llama_index"),
    ("llama_index.llms.anthropic.Anthropic", "anthropic", "llama_index"),
    ("llama_index.core.VectorStoreIndex.from_documents", "llama_index", None),
    ("haystack.components.generators.chat.OpenAIChatGenerator", "openai", "haystack"),
    ("haystack_integrations.components.generators.anthropic.AnthropicChatGenerator", "anthropic", "haystack"),
    ("haystack_integrations.components.generators.google_genai.GoogleGenAIChatGenerator", "google", "haystack"),
    ("haystack.Pipeline", "haystack", None),
    ("dspy.LM", "dspy", None),
    ("dspy.ChainOfThought", "dspy", None),
    ("semantic_kernel.Kernel", "semantic_kernel", None),
    ("semantic_kernel.connectors.ai.open_ai.AzureChatCompletion", "azure_openai", "semantic_kernel"),
    ("semantic_kernel.connectors.ai.open_ai.OpenAIChatCompletion", "openai", "semantic_kernel"),
    ("semantic_kernel.connectors.ai.google.vertex_ai.VertexAIChatCompletion", "vertexai", "semantic_kernel"),
    ("instructor.from_openai", "openai", "instructor"),
    ("instructor.from_anthropic", "anthropic", "instructor"),
    # agent frameworks
    ("crewai.Agent", "crewai", None),
    ("crewai.Crew", "crewai", None),
    ("crewai_tools.SerperDevTool", "crewai", None),
    ("autogen.ConversableAgent", "autogen", None),
    ("autogen_agentchat.agents.AssistantAgent", "autogen", None),
    ("autogen_ext.models.openai.OpenAIChatCompletionClient", "openai", "autogen"),
    ("autogen_ext.models.openai.AzureOpenAIChatCompletionClient", "azure_openai", "autogen"),
    ("agno.agent.Agent", "agno", None),
    ("agno.models.openai.OpenAIChat", "openai", "agno"),
    ("agno.models.anthropic.Claude", "anthropic", "agno"),
    ("agno.models.ollama.Ollama", "ollama", "agno"),
    ("agents.Agent", "openai", "openai_agents"),
    ("agents.Runner.run_sync", "openai", "openai_agents"),
    ("agents.OpenAIChatCompletionsModel", "openai", "openai_agents"),
    ("pydantic_ai.Agent", "pydantic_ai", None),
    ("pydantic_ai.models.openai.OpenAIModel", "openai", "pydantic_ai"),
    ("pydantic_ai.providers.openai.OpenAIProvider", "openai", "pydantic_ai"),
    ("smolagents.CodeAgent", "smolagents", None),
    ("smolagents.LiteLLMModel", "litellm", "smolagents"),
    ("smolagents.InferenceClientModel", "huggingface", "smolagents"),
    ("smolagents.OpenAIModel", "openai", "smolagents"),
    ("smolagents.AzureOpenAIModel", "azure_openai", "smolagents"),
    ("google.adk.agents.Agent", "google", "google_adk"),
    # guardrails
    ("guardrails.Guard", "guardrails", None),
    ("nemoguardrails.LLMRails", "nemoguardrails", None),
    ("llm_guard.scan_prompt", "llm_guard", None),
]


@pytest.mark.parametrize("call, provider, wrapper", CALLS)
def test_real_calls_resolve(registry, call, provider, wrapper):
    r = registry.match(call)
    assert r is not None, call
    assert (r.provider, r.wrapper) == (provider, wrapper)


@pytest.mark.parametrize("call", [
    "open", "print", "len", "chat", "Agent", "create", "json.loads", "requests.post", "os.path.join",
    "boto3.client", "self.run", "client.get", "pd.read_csv", "agents_util.helper",
    "requests.get", "logging.info", "logging.getLogger", "logger.info", "self.assertEqual", "subprocess.run",
    "re.compile", "messages.append", "client.chat", "response.json", "user.chats.create", "session.client",
])
def test_ordinary_calls_are_not_llm_calls(registry, call):
    assert registry.match(call) is None


@pytest.mark.parametrize("call, tracing", [
    ("openai.OpenAI", "full"),
    ("langchain_openai.ChatOpenAI", "full"),
    ("langchain_cohere.ChatCohere", "partial"),
    ("agno.models.openai.OpenAIChat", "full"),
    ("crewai.Agent", "manual"),
    ("agents.Runner.run", "full"),
])
def test_tracing_levels(registry, call, tracing):
    assert registry.match(call).tracing_support == tracing


def test_packaged_file_is_well_formed(registry):
    doc = yaml.safe_load(pl.PatternLoader.DEFAULT_PATTERNS_FILE.read_text(encoding="utf-8"))
    assert registry.loaded_sources == [f"built-in:{pl.PatternLoader.DEFAULT_PATTERNS_FILE}"]
    assert registry.version == doc["_meta"]["version"]
    stats = registry.get_stats()
    assert set(stats["by_category"]) == {"providers", "frameworks", "agents", "safety"}
    assert sum(stats["by_tracing"].values()) == stats["total_providers"]
    for entry in registry._patterns.values():
        assert entry.patterns and all(isinstance(p, str) for p in entry.patterns), entry.name
        # Bare names also match any call they contain or are contained in.
        assert all("*" in p or "?" in p for p in entry.patterns), entry.name
        for parent in entry.inherits:
            assert parent in registry._patterns, (entry.name, parent)
        for provider in entry.provider_patterns.values():
            assert provider in registry._patterns, (entry.name, provider)
        # A class-map hit turns the resolved provider into the wrapper: with a
        # provider parent that would name the provider twice.
        assert not (entry.provider_patterns and any(
            registry._patterns[p].category == "providers" for p in entry.inherits)), entry.name
    for alias, name in registry._alias_map.items():
        assert registry.get_provider(alias) is registry._patterns[name]
